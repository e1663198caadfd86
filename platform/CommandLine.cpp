#include "CommandLine.h"

#include "ProcessEnding.h"

#include <QCommandLineParser>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Qt's own options, which QApplication takes out of the command line. They are known here
// so that they are not taken for mistakes before there is a QApplication to take them.
constexpr const char* ToolkitOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry", "geometry", "qwindowicon",
    "icon",     "qwindowtitle",       "title",         "session", "display",         "name",     "visual",
    "style",    "stylesheet",         "qmljsdebugger"};
constexpr const char* ToolkitFlags[] = {"reverse", "testability", "widgetcount", "nograb", "dograb"};

std::string Environment(const char* name, const std::string& unset)
{
    const char* value = std::getenv(name);
    return value && *value ? value : unset;
}

// An argument as the line about it quotes it: whole, or its start where it is long.
std::string InQuotes(const QString& argument)
{
    constexpr int Longest = 60;
    const QString shown = argument.size() > Longest ? argument.first(Longest) + "…" : argument;
    return "'" + shown.toStdString() + "'";
}

// An unknown option as it was typed, for the line that names it.
std::string AsTyped(const QString& name, const QStringList& arguments)
{
    for (const QString& argument : arguments.sliced(1)) {
        const QString bare = argument.section('=', 0, 0);
        if (bare.startsWith('-') && QStringView(bare).mid(bare.startsWith("--") ? 2 : 1) == name)
            return InQuotes(bare);
    }
    return InQuotes(name);
}

// Writes an answer to standard output and ends the process with exit code 0, or, where it
// could not all be written (a full disk, a reader that went away), with one line that says
// why and exit code 1.
[[noreturn]] void Answer(const std::string& Text)
{
    if (std::fputs(Text.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        EndWithLine(1, std::string("write error: ") + std::strerror(errno));
    std::exit(0);
}

} // namespace

TDisplaysAsked ReadCommandLine(int Argc, char** Argv)
{
    const std::string& name = ProgramName();
    QStringList arguments{QString::fromStdString(name)};
    for (int i = 1; i < Argc; ++i)
        arguments << QString::fromLocal8Bit(Argv[i]);
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription("Plays a rising tone from 1 Hz to 5000 Hz in a small window.\n"
                                     "Qt's own options, such as -display, -platform and -style, apply as well.");
    const QCommandLineOption help({"h", "help"}, "Shows this help and exits.");
    const QCommandLineOption version({"v", "version"}, "Shows the program's version and exits.");
    parser.addOptions({help, version});
    for (const char* name : ToolkitOptionsWithValue) {
        QCommandLineOption option(name, "", "value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : ToolkitFlags) {
        QCommandLineOption option(name, "");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    const std::string tryHelp = "\nTry '" + name + " --help'.";
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            EndWithLine(2, "unknown option " + AsTyped(unknown.front(), arguments) + tryHelp);
        QString error = parser.errorText(); // "Missing value after '-display'."
        error[0] = error[0].toLower();
        EndWithLine(2, error.chopped(error.endsWith('.') ? 1 : 0).toStdString() + tryHelp);
    }
    if (!parser.positionalArguments().isEmpty())
        EndWithLine(2, "unexpected argument " + InQuotes(parser.positionalArguments().front()) + tryHelp);
    if (parser.isSet(help)) {
        // Without a QApplication yet, Qt writes a placeholder for the program's name.
        const QString usage = parser.helpText().replace("<executable_name>", QString::fromStdString(name));
        Answer(usage.toStdString());
    }
    if (parser.isSet(version))
        Answer(name + " " + APPLICATION_VERSION + "\n");
    return {parser.isSet("display") ? parser.value("display").toStdString() : Environment("DISPLAY", ""),
            Environment("WAYLAND_DISPLAY", "wayland-0")};
}
