#pragma once
// An object that is made as any other and never destroyed, not even by the static teardown
// of an exit: for what threads or the toolkit may still use while the process ends.
template <class T>
union Immortal {
    Immortal() : object() {}
    ~Immortal() {}
    T object;
};
