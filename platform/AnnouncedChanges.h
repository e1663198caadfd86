#pragma once
// What the layer's controls tell assistive technology of the changes that the program
// makes to them. A sweep changes the reading and the bar fifty times a second; told each
// time, a screen reader falls behind, and what the user does (a focus change, a message
// box) waits behind the flood. So a change that the program makes is told at most once an
// Interval, as what the control shows when it is told; what the user does is told at once.
#include <QAccessible>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>

class QLineEdit;
class QProgressBar;
class QWidget;

class TAnnouncedChanges {
public:
    // Long enough for a screen reader to speak a reading whole, and pause, before the next
    // one comes: "9998 / 10000 Hertz" takes espeak-ng 3.5 s at its default rate.
    static constexpr std::chrono::milliseconds Interval{4000};

    TAnnouncedChanges(const TAnnouncedChanges&) = delete;
    TAnnouncedChanges& operator=(const TAnnouncedChanges&) = delete;

    // While one lives, the accessibility events of its control are held back; when it
    // ends, what they changed is told at once if nothing was told within the interval,
    // and else at the interval's end.
    class Making {
    public:
        explicit Making(TAnnouncedChanges& Changes);
        ~Making();
        Making(const Making&) = delete;
        Making& operator=(const Making&) = delete;

    private:
        TAnnouncedChanges& changes_;
        // A change made inside another (by a slot of the first one's signal) is told as part
        // of it.
        const bool inner_;
    };

protected:
    explicit TAnnouncedChanges(QWidget& Control);
    virtual ~TAnnouncedChanges() = default;

    // What assistive technology knows of the control: kept when a change is first held.
    virtual void KeepTold() = 0;
    // Tells what differs from what was kept.
    virtual void TellChanged() = 0;

    QWidget& control_;

private:
    static void Hold(QAccessibleEvent* Event);
    void Tell();

    QTimer due_;
    QElapsedTimer sinceTold_;
    bool held_ = false;
    static TAnnouncedChanges* making_;
    static QAccessible::UpdateHandler passOn_;
};

// A one-line text box's text and cursor.
class TAnnouncedText : public TAnnouncedChanges {
public:
    explicit TAnnouncedText(QLineEdit& Edit);

private:
    void KeepTold() override;
    void TellChanged() override;
    QLineEdit& edit_;
    QString text_;
    int cursor_ = 0;
};

// A progress bar's value.
class TAnnouncedValue : public TAnnouncedChanges {
public:
    explicit TAnnouncedValue(QProgressBar& Bar);

private:
    void KeepTold() override;
    void TellChanged() override;
    QProgressBar& bar_;
    int value_ = 0;
};
