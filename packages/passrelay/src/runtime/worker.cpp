/*
 * Runs a connection worker on its own pthread and carries requests to it. spawn_worker creates the
 * command and start-up channels, moves the worker's ends together with the body into a heap block,
 * and blocks until the body has reported its start-up. forward_to_worker then gives each request a
 * reply channel of its own and waits on it, so a worker that ends early shows up as a closed
 * channel. Ending a worker takes two steps in order: release the command sender, then join.
 */
#include "runtime/worker.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fmt/format.h>

namespace passrelay {

void send_worker_reply(Sender<WorkerReply>& reply, WorkerReply r) {
    (void)reply.send(std::move(r));  // receiver gone: dropped silently
}

WorkerThread& WorkerThread::operator=(WorkerThread&& o) noexcept {
    if (this != &o) {
        // Overwriting the id of an unjoined thread would lose the only means to join it, so the
        // assignment first waits for that thread to end.
        if (joinable_) join();
        tid_ = o.tid_;
        joinable_ = o.joinable_;
        // The source must no longer count as joinable, or its destructor would join the same
        // thread a second time.
        o.joinable_ = false;
    }
    return *this;
}

WorkerThread::~WorkerThread() {
    if (joinable_) join();
}

void WorkerThread::join() {
    if (!joinable_) return;
    ::pthread_join(tid_, nullptr);
    joinable_ = false;
}

std::string_view worker_thread_name(WorkerKind kind) {
    return kind == WorkerKind::J2534 ? "passrelay-io" : "bridge-gs-usb";
}

namespace {

// pthread_create hands over a single pointer, so everything the thread needs travels in one heap
// block.
struct ThreadStart {
    WorkerBody body;
    Receiver<WorkerCommand> requests;
    Sender<StartupResult> startup;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // The body owns the channel ends; if it throws, they are released during unwinding,
    // which is how the control thread learns that the worker is gone.
    try {
        WorkerBody body = std::move(start->body);
        auto requests = std::move(start->requests);
        auto startup = std::move(start->startup);
        // The parts now live in locals of this thread, so the block is freed before the body
        // starts its long run.
        start.reset();
        body(std::move(requests), std::move(startup));
    } catch (const std::exception& e) {
        std::string line = fmt::format("[bridge-worker] worker thread ended by a fault: {}\n", e.what());
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        std::fputs("[bridge-worker] worker thread ended by a fault: Unknown panic\n", stderr);
    }
    return nullptr;
}

}  // namespace

struct WorkerThreadFactory {
    static std::expected<WorkerThread, int> create(std::string_view name, std::unique_ptr<ThreadStart>& start,
                                                   int inject_errno) {
        if (inject_errno != 0) return std::unexpected(inject_errno);
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
        WorkerThread t;
        int rc = ::pthread_create(&t.tid_, &attr, &thread_main, start.get());
        ::pthread_attr_destroy(&attr);
        if (rc != 0) return std::unexpected(rc);
        // Ownership passes only after a successful create; on failure the caller's pointer still
        // frees the block. The thread may already have deleted it by now, which is harmless
        // because release() does not touch the block.
        start.release();  // the thread owns it now
        t.joinable_ = true;
        // Linux limits a thread name to 15 characters plus the terminator and refuses a longer
        // one.
        std::string n(name.substr(0, 15));
        ::pthread_setname_np(t.tid_, n.c_str());
        return t;
    }
};

std::expected<WorkerHandle, std::string> spawn_worker(WorkerKind kind, WorkerBody body, int inject_create_errno) {
    auto [cmd_tx, cmd_rx] = make_channel<WorkerCommand>();
    auto [start_tx, start_rx] = make_channel<StartupResult>(1);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), std::move(cmd_rx), std::move(start_tx)});
    auto thread = WorkerThreadFactory::create(worker_thread_name(kind), start, inject_create_errno);
    if (!thread) {
        int err = thread.error();
        std::string os = fmt::format("{} (os error {})", std::strerror(err), err);
        if (kind == WorkerKind::J2534) return std::unexpected(fmt::format("Failed to start bridge worker: {}", os));
        return std::unexpected(os);
    }
    WorkerHandle handle{std::move(cmd_tx), std::move(*thread)};
    auto report = start_rx.recv();
    if (report && report->has_value()) return handle;
    std::string text;
    if (report)
        text = report->error();
    else
        text = kind == WorkerKind::J2534 ? std::string(kErrStartupTerminated) : std::string(kErrGsUsbStartupTerminated);
    // A body still waiting for commands wakes up only when this sender is gone; joining first
    // could block forever.
    handle.commands.release();
    join_worker(handle);
    return std::unexpected(std::move(text));
}

std::expected<WorkerReply, std::string> forward_to_worker(WorkerHandle& handle, Request request) {
    auto [reply_tx, reply_rx] = make_channel<WorkerReply>(1);
    auto sent = handle.commands.send(WorkerCommand{std::move(request), std::move(reply_tx)});
    if (!sent) return std::unexpected(std::string(kErrCommandChannelClosed));
    auto reply = reply_rx.recv();
    if (!reply) return std::unexpected(std::string(kErrTerminatedInRequest));
    return std::move(*reply);
}

void join_worker(WorkerHandle& handle) {
    if (!handle.thread) return;
    handle.thread->join();
    // Emptying the optional makes a second call return at the check above.
    handle.thread.reset();
}

}  // namespace passrelay
