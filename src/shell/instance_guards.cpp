/*
 * Turns the session lock, the machine lock and the enable flag into one verdict: go on, or stop
 * with an exit code and a reason. checkSingleInstance is the way in; it runs checkGuards and, in
 * test mode, turns a refusal into a "not started" result. The session lock is tried before the
 * machine lock, and on the go-ahead path both stay held in the caller's InstanceGuards. A stopped
 * start leaves a line in the log, and the box, where there is one, goes through showMessage.
 */
#include "shell/instance_guards.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/config.h"
#include "shell/log_file.h"

namespace tarvel {
namespace shell {

namespace {

const char* const kCaption = "Норбаск Сканер";
const char* const kTextCheckFailed =
    "Не удалось проверить, что Сканер запущен в единственном экземпляре.\n\nЗакройте другие копии программы и "
    "повторите запуск.";
const char* const kTextAlreadyRunning = "Сканер уже запущен.\n\nНайдите его окно на панели задач.";
const char* const kTextRunningOnMachine =
    "Сканер уже запущен на этом компьютере.\n\nЗакройте его, в том числе в другой учётной записи.";
const char* const kTextMachineUnsafe =
    "Не удалось проверить единственность Сканера на компьютере.\n\nПовторите запуск или обратитесь в поддержку.";

// Used for both the log line and the refusal text, so the two agree: code 5 gives "local mutex
// check failed (win32=5)". Even a 20-digit code needs only 53 characters, so the buffer never
// truncates.
std::string localCheckFailed(unsigned long win32Code) {
    char line[96];
    std::snprintf(line, sizeof line, "local mutex check failed (win32=%lu)", win32Code);
    return line;
}

GuardDecision endWith(int code, std::string refusal) {
    GuardDecision decision;
    decision.proceed = false;
    decision.exitCode = code;
    decision.refusal = std::move(refusal);
    return decision;
}

}  // namespace

// The scan stops at the first of the two switches: "--no-daemon --daemon" gives false here,
// although hasDaemonArg gives true for the same arguments. The settings are loaded only when
// neither switch is present.
bool ipcDaemonRequested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (std::strcmp(argv[i], "--daemon") == 0) return true;
        if (std::strcmp(argv[i], "--no-daemon") == 0) return false;
    }
    return Config::load().daemon_enabled;
}

bool daemonSessionWanted(int argc, const char* const* argv) {
    // "--no-daemon" settles only the first half: with snap_background_enabled set, the result is
    // still true.
    return ipcDaemonRequested(argc, argv) || Config::load().snap_background_enabled;
}

bool hasDaemonArg(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--daemon") == 0) return true;
    }
    return false;
}

void noteInstanceRefused(const char* kind, const std::string& reason) {
    // The line feed is added here because appendLogLine writes its text as given. A failed write
    // is ignored and does not change the decision.
    appendLogLine(std::string("[scanner] ") + kind + " instance refused: " + reason + "\n");
}

void releaseInstanceGuards(InstanceGuards& guards) {
    // Reverse of the order of taking. With the session lock freed first, a new start could get it
    // and then be refused over a machine lock this process still holds.
    guards.machine.release();
    guards.session.release();
}

namespace {

GuardDecision checkGuards(int argc, const char* const* argv, InstanceGuards& guards, const GuardHooks& hooks) {
    const bool daemonArg = hasDaemonArg(argc, argv);
    // Created before the locks are tried because a "--daemon" start needs it to signal the running
    // instance. A failure here does not stop the start; it only makes signalled false further
    // down.
    const bool eventCreated = guards.enableFlag.create();
    unsigned long code = 0;
    const platform::SessionLockResult session = guards.session.acquire(&code);

    if (session == platform::SessionLockResult::Failed) {
        noteInstanceRefused("local", localCheckFailed(code));
        // A "--daemon" start gets no box; its refusal shows only in the log and in exit code 1.
        if (!daemonArg) showMessage(hooks.messageBox, MessageIcon::Error, kCaption, kTextCheckFailed, hooks.e2eMode);
        guards.enableFlag.close();
        return endWith(1, "не удалось проверить единственность Сканера в сеансе (" + localCheckFailed(code) + ")");
    }

    // Another instance holds the session. The hand-off is tried first when a daemon session is
    // wanted, then the enable flag for "--daemon", and last the plain refusal with a box.
    if (session == platform::SessionLockResult::AlreadyExists) {
        const bool wanted = hooks.daemonSessionWanted ? hooks.daemonSessionWanted() : daemonSessionWanted(argc, argv);
        if (wanted) {
            std::string detail = "no daemon discovery in this build";
            const int handed = hooks.discoverRunningInstance ? hooks.discoverRunningInstance(detail) : 0;
            appendLogLine("[scanner] second instance, resident mode: " + detail + "\n");
            // Only 1 ends the start here. With 0 or 2 the detail is already logged and control
            // falls through to the flag or the box.
            if (handed == 1) {
                guards.enableFlag.close();
                releaseInstanceGuards(guards);
                return endWith(0, "Сканер уже запущен в этом сеансе; запуск передан ему (" + detail + ")");
            }
        }
        if (daemonArg) {
            // set() runs only when the flag was created, so exit code 0 means the request was
            // really signalled and 1 means it was not.
            const bool signalled = eventCreated && guards.enableFlag.set();
            appendLogLine(std::string("[scanner] --daemon autostart: running instance asked to enable IPC (signalled=") +
                          (signalled ? "1" : "0") + ")\n");
            guards.enableFlag.close();
            releaseInstanceGuards(guards);
            return endWith(signalled ? 0 : 1, "Сканер уже запущен в этом сеансе; его попросили включить демон");
        }
        appendLogLine("[scanner] second instance refused (NorbaskScannerMutex already exists)\n");
        showMessage(hooks.messageBox, MessageIcon::Information, kCaption, kTextAlreadyRunning, hooks.e2eMode);
        guards.enableFlag.close();
        releaseInstanceGuards(guards);
        return endWith(0, "Сканер уже запущен в этом сеансе");
    }

    // A flag file outlives an instance that was killed before it took the request: the new holder of
    // the session lock starts from a clean state.
    guards.enableFlag.reset();

    std::string error;
    // Reached only with the session lock held, so a refusal below has to give that lock back as
    // well.
    const int machine = guards.machine.acquire(&error);
    if (machine != platform::MachineInstanceLock::kAcquired) {
        noteInstanceRefused("machine", error);
        releaseInstanceGuards(guards);
        guards.enableFlag.close();
        const bool exists = machine == platform::MachineInstanceLock::kExists;
        std::string refusal = exists ? "Сканер уже запущен на этом компьютере (занята блокировка " +
                                           platform::machineLockPath() + ")"
                                     : "не удалось проверить единственность Сканера на компьютере (" + error + ")";
        // A "--daemon" start returns 1 even when the lock is simply taken; an ordinary start
        // returns 0 for that case and 1 when the check itself failed.
        if (daemonArg) return endWith(1, std::move(refusal));
        showMessage(hooks.messageBox, MessageIcon::Information, kCaption,
                    exists ? kTextRunningOnMachine : kTextMachineUnsafe, hooks.e2eMode);
        return endWith(exists ? 0 : 1, std::move(refusal));
    }
    GuardDecision go;
    // Nothing is released on this path: the caller's guards must outlive the run, or another start
    // would be let in.
    go.proceed = true;
    return go;
}

}  // namespace

GuardDecision checkSingleInstance(int argc, const char* const* argv, InstanceGuards& guards, const GuardHooks& hooks) {
    GuardDecision decision = checkGuards(argc, argv, guards, hooks);
    // In test mode even a hand-off that would exit with 0 becomes 12, because 0 is also kDecoded
    // and would read as a successful test.
    if (!decision.proceed && hooks.e2e != nullptr && hooks.e2e->options.enabled) {
        hooks.e2e->outcome.finishNotStarted("запуск отклонён: " + decision.refusal);
        e2e::writeResultFile(*hooks.e2e);
        decision.exitCode = e2e::kNotStarted;
    }
    return decision;
}

}  // namespace shell
}  // namespace tarvel
