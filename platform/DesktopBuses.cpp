#include "DesktopBuses.h"

#include "ProcessEnding.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// How long a bus may take to answer the start of a connection. A bus that works answers
// within milliseconds even on a busy machine; this only bounds a hang.
constexpr auto AnswerLimit = std::chrono::milliseconds(1500);

// What the toolkit is given for a bus it is to go without: an address of no transport,
// which D-Bus refuses at once and without a word.
constexpr const char* NoBus = "disabled:";

// An open descriptor, closed with its owner.
class Socket {
public:
    explicit Socket(int Fd) : fd_(Fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

// A D-Bus address value with its %XX escapes undone.
std::string Unescaped(std::string_view Value)
{
    std::string out;
    for (std::size_t i = 0; i < Value.size(); ++i) {
        unsigned char byte = 0;
        if (Value[i] == '%' && i + 2 < Value.size() &&
            std::from_chars(Value.data() + i + 1, Value.data() + i + 3, byte, 16).ptr == Value.data() + i + 3) {
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += Value[i];
        }
    }
    return out;
}

// The socket address of one entry of a D-Bus address ("unix:path=…" or "unix:abstract=…"),
// or none for a transport that is not a local socket.
std::optional<sockaddr_un> LocalSocketOf(std::string_view Entry)
{
    if (!Entry.starts_with("unix:"))
        return std::nullopt;
    Entry.remove_prefix(5);
    for (std::size_t start = 0; start <= Entry.size();) {
        const std::size_t end = std::min(Entry.find(',', start), Entry.size());
        const std::string_view pair = Entry.substr(start, end - start);
        start = end + 1;
        const bool abstract = pair.starts_with("abstract=");
        if (!abstract && !pair.starts_with("path="))
            continue;
        const std::string name = Unescaped(pair.substr(pair.find('=') + 1));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0; // an abstract name begins with a zero byte
        if (name.empty() || name.size() + offset >= sizeof address.sun_path)
            return std::nullopt;
        name.copy(address.sun_path + offset, name.size());
        return address;
    }
    return std::nullopt;
}

// A connection to a D-Bus bus whose every step ends by a deadline: a bus that hangs, or a
// socket whose listener never speaks, makes a step fail instead of waiting.
class BusConnection {
public:
    enum State { Answers, Silent, Absent }; // Absent: nothing listens, or it went away

    // Connects to the first entry of Address that a socket connects to and asks to
    // authenticate: a bus that answers that request works. An entry that is not a local
    // socket ends the tries as Absent.
    BusConnection(const std::string& Address, Clock::time_point Deadline) : deadline_(Deadline)
    {
        for (std::size_t start = 0; start < Address.size() && !socket_;) {
            const std::size_t end = std::min(Address.find(';', start), Address.size());
            const std::optional<sockaddr_un> address = LocalSocketOf(std::string_view(Address).substr(start, end - start));
            start = end + 1;
            if (!address || !Connect(*address))
                break;
        }
        if (!socket_)
            return;
        state_ = Answers;
        std::string uid;
        for (const char c : std::to_string(getuid()))
            uid += Hex(static_cast<unsigned char>(c));
        // The first answer, to the request to authenticate, is a line; a refusal is an answer too.
        if (!Send(std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n") || !ReceiveLine())
            return;
        if (!received_.starts_with("OK ")) {
            state_ = Answers; // the bus answers, if not to us: the toolkit will hear the same
            socket_.reset();
            return;
        }
        received_.erase(0, received_.find("\r\n") + 2);
    }

    State Reached() const { return state_; }

    // The string that a method without arguments returns, if the call is answered in time
    // by a service that runs (none is started for it). The first call begins the
    // connection's messages with the bus's Hello, sent with it: one round trip, not two.
    std::optional<std::string> Call(const std::string& Destination, const std::string& Path,
                                    const std::string& Interface, const std::string& Member)
    {
        if (!socket_)
            return std::nullopt;
        std::string messages;
        if (serial_ == 0)
            messages = "BEGIN\r\n" +
                       MethodCall(++serial_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
        const std::uint32_t serial = ++serial_;
        messages += MethodCall(serial, Destination, Path, Interface, Member);
        if (!Send(messages))
            return std::nullopt;
        for (;;) {
            const std::optional<Message> reply = ReceiveMessage();
            if (!reply)
                return std::nullopt;
            if (reply->replyTo != serial)
                continue; // a signal, such as NameAcquired
            if (reply->type != 2 || !reply->body.starts_with(std::string_view("\x01s\0", 3)))
                return std::string(); // an error, or no string: answered all the same
            return reply->text;
        }
    }

private:
    struct Message {
        int type = 0;
        std::uint32_t replyTo = 0;
        std::string body;
        std::string text; // the body's string, where it starts with one
    };

    static std::string MethodCall(std::uint32_t Serial, const std::string& Destination, const std::string& Path,
                                  const std::string& Interface, const std::string& Member)
    {
        std::string fields;
        AddField(fields, 1, 'o', Path);
        AddField(fields, 2, 's', Interface);
        AddField(fields, 3, 's', Member);
        AddField(fields, 6, 's', Destination);
        std::string message = {NativeOrder(), 1 /* a method call */, 2 /* no service started */, 1};
        AppendUint32(message, 0); // no body
        AppendUint32(message, Serial);
        AppendUint32(message, static_cast<std::uint32_t>(fields.size()));
        message += fields;
        Pad(message, 8);
        return message;
    }
    static char NativeOrder() { return std::endian::native == std::endian::little ? 'l' : 'B'; }
    static std::string Hex(unsigned char Byte)
    {
        constexpr char Digits[] = "0123456789abcdef";
        return {Digits[Byte >> 4], Digits[Byte & 15]};
    }
    static void Pad(std::string& To, std::size_t Alignment)
    {
        To.resize((To.size() + Alignment - 1) / Alignment * Alignment, '\0');
    }
    static void AppendUint32(std::string& To, std::uint32_t Value)
    {
        Pad(To, 4);
        To.append(reinterpret_cast<const char*>(&Value), 4);
    }
    static std::uint32_t Uint32At(const std::string& From, std::size_t At)
    {
        std::uint32_t value = 0;
        std::memcpy(&value, From.data() + At, 4);
        return value;
    }
    // A header field: its code, the signature of its one type, and its value.
    static void AddField(std::string& To, char Code, char Type, const std::string& Value)
    {
        Pad(To, 8);
        To += {Code, 1, Type, '\0'};
        AppendUint32(To, static_cast<std::uint32_t>(Value.size()));
        To += Value;
        To += '\0';
    }

    // Connects to one socket; says whether to try the next entry. A listener that takes no
    // more connections (its queue of them is full) is Silent: it has stopped taking them.
    bool Connect(const sockaddr_un& Address)
    {
        auto socket = std::make_unique<Socket>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const auto length = static_cast<socklen_t>(Address.sun_path[0] ? sizeof Address
                                                                        : offsetof(sockaddr_un, sun_path) + 1 +
                                                                              std::strlen(Address.sun_path + 1));
        if (socket->Fd() < 0)
            return false;
        if (connect(socket->Fd(), reinterpret_cast<const sockaddr*>(&Address), length) == 0) {
            socket_ = std::move(socket);
            return false;
        }
        if (errno == EAGAIN) {
            state_ = Silent;
            return false;
        }
        return true;
    }

    // Waits until the socket is ready for Events; a lapsed deadline makes the bus Silent,
    // a closed or broken connection Absent.
    bool Ready(short Events)
    {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd waiting{socket_->Fd(), Events, 0};
            const int ready = left > 0 ? poll(&waiting, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0 && (waiting.revents & Events))
                return true;
            state_ = ready == 0 ? Silent : Absent;
            socket_.reset();
            return false;
        }
    }

    bool Send(const std::string& Data)
    {
        for (std::size_t sent = 0; sent < Data.size();) {
            if (!Ready(POLLOUT))
                return false;
            const ssize_t wrote = send(socket_->Fd(), Data.data() + sent, Data.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR)
                return Lost();
            sent += wrote > 0 ? std::size_t(wrote) : 0;
        }
        return true;
    }

    // Reads until at least Count bytes have come.
    bool ReceiveAtLeast(std::size_t Count)
    {
        while (received_.size() < Count) {
            if (!Ready(POLLIN))
                return false;
            char data[4096];
            const ssize_t got = recv(socket_->Fd(), data, sizeof data, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return Lost();
            received_.append(data, got > 0 ? std::size_t(got) : 0);
        }
        return true;
    }

    bool ReceiveLine()
    {
        while (received_.find("\r\n") == std::string::npos) {
            if (!ReceiveAtLeast(received_.size() + 1))
                return false;
        }
        return true;
    }

    std::optional<Message> ReceiveMessage()
    {
        if (!ReceiveAtLeast(16))
            return std::nullopt;
        if (received_[0] != NativeOrder())
            return Lost(), std::nullopt; // not from this machine's bus daemon
        const std::size_t fieldsEnd = 16 + Uint32At(received_, 12);
        const std::size_t total = (fieldsEnd + 7) / 8 * 8 + Uint32At(received_, 4);
        if (!ReceiveAtLeast(total))
            return std::nullopt;
        Message message;
        message.type = received_[1];
        // The header fields: the reply serial (5) and the body's signature (8) matter here.
        for (std::size_t at = 16; at + 4 <= fieldsEnd;) {
            const char code = received_[at];
            const std::size_t signatureLength = static_cast<unsigned char>(received_[at + 1]);
            const char type = received_[at + 2];
            at += 3 + signatureLength;
            if (type == 'g') {
                const std::size_t length = static_cast<unsigned char>(received_[at]);
                if (code == 8)
                    message.body = std::string(1, char(length)) + received_.substr(at + 1, length + 1);
                at += 2 + length;
            } else {
                at = (at + 3) / 4 * 4;
                const std::uint32_t value = Uint32At(received_, at);
                if (code == 5 && type == 'u')
                    message.replyTo = value;
                at += type == 'u' ? 4 : 4 + value + 1;
            }
            at = (at + 7) / 8 * 8;
        }
        const std::size_t bodyStart = (fieldsEnd + 7) / 8 * 8;
        if (message.body.starts_with(std::string_view("\x01s\0", 3)) && total - bodyStart >= 4) {
            const std::uint32_t length = Uint32At(received_, bodyStart);
            message.text = received_.substr(bodyStart + 4, std::min<std::size_t>(length, total - bodyStart - 4));
        }
        received_.erase(0, total);
        return message;
    }

    bool Lost()
    {
        state_ = Absent;
        socket_.reset();
        return false;
    }

    Clock::time_point deadline_;
    std::unique_ptr<Socket> socket_;
    State state_ = Absent;
    std::string received_;
    std::uint32_t serial_ = 0;
};

std::string Environment(const char* Name)
{
    const char* value = std::getenv(Name);
    return value ? value : "";
}

// The session bus's address, as D-Bus finds it: the environment's, or else the socket
// "bus" in the user's runtime directory.
std::string SessionBusAddress()
{
    std::string address = Environment("DBUS_SESSION_BUS_ADDRESS");
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    struct stat status {};
    if (address.empty() && !runtime.empty() && stat((runtime + "/bus").c_str(), &status) == 0 &&
        S_ISSOCK(status.st_mode))
        address = "unix:path=" + runtime + "/bus";
    return address;
}

void Say(const std::string& Line)
{
    std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), Line.c_str());
}

} // namespace

void LeaveOutSilentBuses()
{
    std::optional<BusConnection> session;
    if (const std::string address = SessionBusAddress(); !address.empty()) {
        session.emplace(address, Clock::now() + AnswerLimit);
        if (session->Reached() == BusConnection::Silent) {
            Say("the session bus (" + address + ") does not answer: going on without it");
            setenv("DBUS_SESSION_BUS_ADDRESS", NoBus, 1);
        }
    }
    // The accessibility bus is the environment's, or else the one that its launcher on the
    // session bus hands out, which the toolkit would ask for.
    std::string accessibility = Environment("AT_SPI_BUS_ADDRESS");
    if (accessibility.empty() && session && session->Reached() == BusConnection::Answers) {
        const std::optional<std::string> handedOut =
            session->Call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        if (!handedOut && session->Reached() == BusConnection::Silent) {
            Say("the accessibility bus launcher (org.a11y.Bus) does not answer: going on without accessibility");
            setenv("AT_SPI_BUS_ADDRESS", NoBus, 1);
            return;
        }
        accessibility = handedOut.value_or("");
    }
    if (!accessibility.empty() &&
        BusConnection(accessibility, Clock::now() + AnswerLimit).Reached() == BusConnection::Silent) {
        Say("the accessibility bus (" + accessibility + ") does not answer: going on without accessibility");
        setenv("AT_SPI_BUS_ADDRESS", NoBus, 1);
    }
}
