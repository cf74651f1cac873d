/*
 * Reports a fatal signal or an abort to stderr and to a new file in the report folder, then ends
 * the process. installFatalSignalHandlers first fills the global buffers and only then installs
 * the handlers, which read those buffers instead of std::string objects. Report text is built in
 * Line objects on the stack and sent with write(2). g_inHandler is shared by both handlers, so a
 * fault raised while reporting goes straight to the ending. Alternate stacks belong to single
 * threads: installation covers the calling thread, and other threads have to call
 * installAlternateStackForThisThread themselves.
 */
#include "platform/fatal_signals.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

namespace tarvel {
namespace platform {

namespace {

constexpr int kMaxFrames = 64;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kTextCapacity = 512;
// Has to hold several Line objects of over 4 KB each at the same time, those of the handler,
// writeCrashReport and writeBacktrace, besides the unwinder's own frames. Check this size when
// adding a Line or enlarging its buffer.
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr int kMaxNameTries = 20;
// SIGABRT is not in this list because it has a handler of its own with a different ending.
constexpr int kCatchSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Everything the handlers read, filled before they are installed: no allocation in a handler.
char g_folder[kPathCapacity] = {};
char g_abortLine[kTextCapacity] = {};
char g_version[64] = {};
int g_abortExitCode = 3;
// Seconds east of UTC. A daylight saving change after installation is not followed.
long g_utcOffsetSeconds = 0;
// Set by the first handler that runs and never cleared, since neither handler lets the process go
// on.
volatile sig_atomic_t g_inHandler = 0;

// Cuts text that is too long and always terminates it. The capacity must be at least 1, as
// capacity - 1 would wrap around for 0.
void copyText(char* dst, std::size_t capacity, const std::string& text) {
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// A fixed buffer with the few formats the reports need, written with write(2) only.
class Line {
public:
    // A null pointer adds nothing, and text beyond the buffer is dropped without a sign.
    Line& text(const char* s) {
        while (s != nullptr && *s != '\0' && n_ < sizeof buf_) buf_[n_++] = *s++;
        return *this;
    }
    // Digits are produced lowest first and copied out backwards, after the padding: dec(7, 2, '0')
    // gives "07". The do loop makes 0 print one digit, and 24 places are enough for the 20 digits
    // of the largest 64-bit value.
    Line& dec(std::uint64_t v, int width = 0, char pad = ' ') {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = k; i < width && n_ < sizeof buf_; ++i) buf_[n_++] = pad;
        while (k > 0 && n_ < sizeof buf_) buf_[n_++] = digits[--k];
        return *this;
    }
    Line& hex(std::uint64_t v) {
        static const char kDigits[] = "0123456789abcdef";
        char digits[20];
        int k = 0;
        do {
            digits[k++] = kDigits[v & 0xF];
            v >>= 4;
        } while (v != 0);
        text("0x");
        while (k > 0 && n_ < sizeof buf_) buf_[n_++] = digits[--k];
        return *this;
    }
    // Continues after a partial write or an interruption, and gives up quietly on another error,
    // since a handler has nowhere better to report it.
    void writeTo(int fd) const {
        std::size_t done = 0;
        while (done < n_) {
            const ssize_t w = ::write(fd, buf_ + done, n_ - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
    // Terminates the text without counting the terminator, so more can be appended afterwards. In
    // a full buffer the last character gives way to it. The pointer is into this object and lasts
    // no longer than it does.
    const char* str() {
        buf_[n_ < sizeof buf_ ? n_ : sizeof buf_ - 1] = '\0';
        return buf_;
    }

private:
    // Room for the longest report folder plus the file name added to it.
    char buf_[kPathCapacity + 256];
    std::size_t n_ = 0;
};

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// The kernel's thread number, as shown in /proc and by debuggers, not the pthread_t value.
std::uint64_t threadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), without the locale machinery
// that localtime would take locks in.
void civilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last and
    // the month formula needs no leap-year case.
    z += 719468;
    // An era is 400 years or 146097 days. The adjustment for negative z turns the truncating
    // division into a floor, which keeps doe from 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March = 0. For 1970-01-01, z is 719468, era 4, yoe 369 and doy 306, so mp
    // is 10: day 1, month 1, and year 369 + 1600 + 1 = 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// "YYYYMMDD-HHMMSS" of the local time (the UTC offset taken at installation).
void appendStamp(Line& line) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t local = static_cast<std::int64_t>(ts.tv_sec) + g_utcOffsetSeconds;
    std::int64_t days = local / 86400;
    std::int64_t secs = local % 86400;
    // C++ division truncates toward zero, so a time before 1970 needs this step: -1 becomes day -1
    // and second 86399, which is 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    line.dec(static_cast<std::uint64_t>(year), 4, '0')
        .dec(month, 2, '0')
        .dec(day, 2, '0')
        .text("-")
        .dec(static_cast<std::uint64_t>(secs / 3600), 2, '0')
        .dec(static_cast<std::uint64_t>(secs / 60 % 60), 2, '0')
        .dec(static_cast<std::uint64_t>(secs % 60), 2, '0');
}

// An empty folder name means no report file. Just the last path level is created, so its parent
// must exist. EEXIST covers the case where something else creates it between the stat and the
// mkdir.
bool folderReady(const char* folder) {
    if (folder[0] == '\0') return false;
    struct stat st {};
    if (::stat(folder, &st) == 0) return S_ISDIR(st.st_mode);
    return ::mkdir(folder, 0700) == 0 || errno == EEXIST;
}

// The sign is printed separately because dec takes unsigned values, and widening before the
// negation keeps even the smallest int in range. An abort typically reads "signal=SIGABRT (6)
// code=-6".
void writeSignalDetails(int fd, const siginfo_t* info) {
    if (info == nullptr) return;
    Line line;
    line.text("signal=")
        .text(signalName(info->si_signo))
        .text(" (")
        .dec(static_cast<std::uint64_t>(info->si_signo))
        .text(") code=")
        .text(info->si_code < 0 ? "-" : "")
        .dec(static_cast<std::uint64_t>(info->si_code < 0 ? -static_cast<std::int64_t>(info->si_code) : info->si_code));
    if (info->si_code <= 0) {  // sent by a process (kill, raise): no faulting address
        line.text(" sender_pid=").dec(static_cast<std::uint64_t>(info->si_pid));
    } else {
        line.text(" address=").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    line.text("\n").writeTo(fd);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    // A different fatal signal raised by the reporting code finds the flag set and skips to the
    // default action, instead of starting another report.
    if (g_inHandler == 0) {
        g_inHandler = 1;
        Line first;
        first.text("[FATAL] fatal signal ").text(signalName(sig));
        if (info != nullptr && info->si_code <= 0) {
            first.text(" sent by pid ").dec(static_cast<std::uint64_t>(info->si_pid));
        } else if (info != nullptr) {
            first.text(" at ").hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        first.text("\n").writeTo(STDERR_FILENO);
        writeBacktrace(STDERR_FILENO);
        writeCrashReport(signalName(sig), info);
    }
    // Let the signal end the process as it would have without us: default action, then again.
    struct sigaction dfl {};
    // The signal is blocked while its own handler runs, so the raise below stays pending and takes
    // effect when the handler returns. The parent then sees a death by signal, and a core dump
    // remains possible.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Leaves through _exit with the configured code, so no destructors or atexit functions run in the
// broken process. Returning instead would let abort() end it with SIGABRT and lose that code.
void onAbort(int, siginfo_t* info, void*) {
    if (g_inHandler == 0) {
        g_inHandler = 1;
        Line first;
        // Written exactly as configured; a line break has to be part of the configured text.
        first.text(g_abortLine).writeTo(STDERR_FILENO);
        writeBacktrace(STDERR_FILENO);
        writeCrashReport("SIGABRT", info);
    }
    ::_exit(g_abortExitCode);
}

bool installHandler(int sig, void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no room
    // left. In a thread without an alternate stack it has no effect. SA_SIGINFO selects the
    // three-argument handler form.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(sig, &sa, nullptr) == 0;
}

// One thread's alternate stack. The kernel keeps only its address, so the memory is held here for
// the thread's life; when the thread ends (for the main thread, at exit) the stack is taken back from
// the kernel before it is freed, so no handler can ever run on freed memory.
class AltStack {
public:
    AltStack() = default;
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;
    ~AltStack() {
        if (memory_ != nullptr && !takeBack()) (void)memory_.release();  // still the kernel's: keep it
    }

    // Can be called again in the same thread: the memory is allocated once and then registered
    // anew. A failed allocation returns false instead of throwing.
    bool install() {
        if (memory_ == nullptr) memory_.reset(new (std::nothrow) char[kAltStackSize]);
        if (memory_ == nullptr) return false;
        stack_t ss {};
        ss.ss_sp = memory_.get();
        ss.ss_size = kAltStackSize;
        ss.ss_flags = 0;
        return ::sigaltstack(&ss, nullptr) == 0;
    }

private:
    // True once the kernel no longer holds this memory as the thread's alternate stack.
    bool takeBack() {
        stack_t current {};
        if (::sigaltstack(nullptr, &current) != 0) return false;
        // Other code in the thread may have registered a different stack since, or disabled this
        // one. Then the kernel no longer refers to this memory, and the other stack must be left
        // in place.
        if (current.ss_sp != memory_.get() || (current.ss_flags & SS_DISABLE) != 0) return true;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        return ::sigaltstack(&off, nullptr) == 0;
    }

    std::unique_ptr<char[]> memory_;
};

thread_local AltStack t_altStack;

}  // namespace

void setCrashReportFolder(const std::string& folder) {
    // Absolute now: the working folder may change before the report is written.
    std::error_code ec;
    // An empty folder stays empty rather than becoming the working folder, so that folderReady can
    // refuse it.
    const std::filesystem::path full = folder.empty() ? std::filesystem::path() : std::filesystem::absolute(folder, ec);
    // When the path cannot be made absolute, the text is kept as given.
    copyText(g_folder, sizeof g_folder, ec ? folder : full.native());
}

std::string crashReportFolder() { return g_folder; }

bool installAlternateStackForThisThread() { return t_altStack.install(); }

// Returns false when a handler could not be installed, but those that were installed stay active.
// The result of the alternate stack does not enter into it.
bool installFatalSignalHandlers(const FatalSignalConfig& config) {
    setCrashReportFolder(config.reportFolder);
    copyText(g_abortLine, sizeof g_abortLine, config.abortLine);
    copyText(g_version, sizeof g_version, config.version);
    g_abortExitCode = config.abortExitCode;

    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) != nullptr) g_utcOffsetSeconds = local.tm_gmtoff;

    // The first backtrace() loads the unwinder; a handler must not be the one to do that.
    void* warm[2];
    (void)::backtrace(warm, 2);

    installAlternateStackForThisThread();
    bool ok = true;
    // The call stands left of && so that one failure does not keep the remaining signals from
    // being tried.
    for (int sig : kCatchSignals) ok = installHandler(sig, onFatalSignal) && ok;
    ok = installHandler(SIGABRT, onAbort) && ok;
    return ok;
}

// Prints addresses as offsets from the module's load address, which stay the same between runs
// although modules load at changing places: base 0x7f0000000000 and address 0x7f0000001234 give
// "+0x1234". Each frame is written on its own, so a fault partway through leaves the earlier
// frames in the output.
void writeBacktrace(int fd) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    Line head;
    head.text("[BT] thread=")
        .dec(threadId())
        .text(" frames=")
        .dec(static_cast<std::uint64_t>(count > 0 ? count : 0))
        .text("\n")
        .writeTo(fd);
    for (int i = 0; i < count; ++i) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(frames[i]);
        Dl_info dl {};
        Line line;
        line.text("[BT] ").dec(static_cast<std::uint64_t>(i), 2).text(": ");
        if (::dladdr(frames[i], &dl) != 0 && dl.dli_fbase != nullptr) {
            const char* name = dl.dli_fname != nullptr && dl.dli_fname[0] != '\0' ? baseName(dl.dli_fname) : "?";
            line.text(name).text("+").hex(address - reinterpret_cast<std::uintptr_t>(dl.dli_fbase));
            // dladdr knows just the dynamic symbols, so static functions often have no name here
            // and the module offset has to do.
            if (dl.dli_sname != nullptr && dl.dli_saddr != nullptr) {
                line.text(" ")
                    .text(dl.dli_sname)
                    .text("+")
                    .hex(address - reinterpret_cast<std::uintptr_t>(dl.dli_saddr));
            }
        } else {
            line.text("?+").hex(address);
        }
        line.text("\n").writeTo(fd);
    }
}

// Writes a plain text report, in spite of the .dmp ending. A null info is accepted and leaves out
// the signal line.
void writeCrashReport(const char* reason, const siginfo_t* info) {
    if (!folderReady(g_folder)) {
        Line line;
        line.text("[FATAL] dump dir unavailable: ").text(g_folder).text("\n").writeTo(STDERR_FILENO);
        return;
    }
    Line stamp;
    appendStamp(stamp);
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());

    int fd = -1;
    Line path;
    // A taken name gets a counter from the second try on: "...-pid42.dmp", then "...-pid42-2.dmp",
    // up to 20 names.
    for (int attempt = 1; attempt <= kMaxNameTries && fd < 0; ++attempt) {
        path = Line();
        path.text(g_folder).text("/scanner-crash-").text(stamp.str()).text("-pid").dec(pid);
        if (attempt > 1) path.text("-").dec(static_cast<std::uint64_t>(attempt));
        path.text(".dmp");
        // O_EXCL makes sure that an existing report or a link under that name is never written
        // over, and mode 0600 keeps the contents to the owner.
        fd = ::open(path.str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Another name helps just against EEXIST; a full disk or a missing permission would fail
        // again.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        Line line;
        line.text("[FATAL] dump create failed: ")
            .text(path.str())
            .text(" (err ")
            .dec(static_cast<std::uint64_t>(err))
            .text(")\n")
            .writeTo(STDERR_FILENO);
        return;
    }
    Line header;
    header.text("[FATAL] ")
        .text(reason)
        .text("\nversion=")
        .text(g_version)
        .text("\npid=")
        .dec(pid)
        .text(" thread=")
        .dec(threadId())
        .text("\ntime=")
        .text(stamp.str())
        .text("\n")
        .writeTo(fd);
    writeSignalDetails(fd, info);
    writeBacktrace(fd);
    // The loader's own view of the same frames (full module paths), for symbolising offline.
    void* frames[kMaxFrames];
    // The frames are collected again because writeBacktrace keeps its own to itself.
    // backtrace_symbols_fd writes directly to the descriptor, whereas backtrace_symbols would
    // allocate, which may hang or fail after heap damage.
    const int count = ::backtrace(frames, kMaxFrames);
    Line raw;
    raw.text("raw:\n").writeTo(fd);
    ::backtrace_symbols_fd(frames, count, fd);
    const bool closed = ::close(fd) == 0;

    Line done;
    done.text(closed ? "[FATAL] dump written: " : "[FATAL] dump write failed: ")
        .text(path.str())
        .text(" (")
        .text(reason)
        .text(")\n")
        .writeTo(STDERR_FILENO);
}

}  // namespace platform
}  // namespace tarvel
