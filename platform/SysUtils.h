#pragma once
// Exceptions and string helpers of the framework.
#include <stdexcept>
#include <string>

// The base of the framework's errors; its message is what the error box shows.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
};

// A silent error: it ends what raised it without any message.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

std::string IntToStr(int Value);
