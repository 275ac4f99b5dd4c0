// The desktop program's shared state. Every cell is a shared handle so a
// capture thread can keep the cells it needs after the command that started it
// has returned. Lock order where several cells are held together:
// host, port, frames_received, bytes_received, connection_type.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "records.hpp"
#include "core/attachment.hpp"
#include "core/menu_labels.hpp"

namespace qv::core {

// The running bridge child of a pass-thru connection. Implemented by the
// pass-thru module, which owns the child from spawn to reap (through its pidfd).
class BridgeProcess {
public:
    virtual ~BridgeProcess() = default;
    virtual long pid() const = 0;
    // Ends the process and returns once it has ended: asks it to end (so that
    // it closes its device in order), and kills it when it has not ended
    // within a bounded time. Never fails (a failed kill is ignored).
    virtual void end_and_wait() noexcept = 0;
};

// The sending end of a pass-thru connection's outgoing-frame queue.
// Implemented by the pass-thru module.
class FrameSender {
public:
    virtual ~FrameSender() = default;
    // Closes the queue: the receiving end sees it end; later sends fail.
    virtual void close() noexcept = 0;
};

// A value behind its own mutex. Every hold is short (copy in, copy out), so a
// plain mutex serves; nobody waits on a cell across a blocking call.
template <class T>
struct Cell {
    explicit Cell(T v = T{}) : value(std::move(v)) {}
    std::mutex mutex;
    T value;

    T get() {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Which pass-thru connection task owns the cells of J2534State. Each started
// task takes a new generation; a task clears shared state only while its
// generation is current, and a new connect waits until no task is alive, so
// an ending connection never clears the state of a newer one.
struct J2534Sessions {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t generation = 0;
    bool task_alive = false;
};

// The pass-thru part of AppState.
struct J2534State {
    SharedFlag running = std::make_shared<std::atomic<bool>>(false);
    SharedFlag can_fd_active = std::make_shared<std::atomic<bool>>(false);
    SharedCell<std::string> device_name = std::make_shared<Cell<std::string>>(std::string{});
    SharedCell<std::uint32_t> bitrate = std::make_shared<Cell<std::uint32_t>>(500000u);
    SharedCell<bool> flag = std::make_shared<Cell<bool>>(false);
    SharedCell<std::uint64_t> counter = std::make_shared<Cell<std::uint64_t>>(0u);
    // The running bridge child and the sending end of the outgoing-frame
    // queue; both filled by the pass-thru connection, each behind its own
    // plain mutex.
    std::shared_ptr<std::mutex> process_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<BridgeProcess> process;
    std::shared_ptr<std::mutex> sender_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<FrameSender> sender;
    std::shared_ptr<J2534Sessions> sessions = std::make_shared<J2534Sessions>();
};

// Ends whatever pass-thru connection runs: clears can_fd_active, then running;
// under the sender lock closes and drops the sender; under the process lock
// takes the bridge child, and when one was stored writes
// "[j2534] Killing bridge process (PID <pid>) on disconnect" to standard error
// and ends it (end_and_wait: asked first, killed after a bounded wait),
// returning once it has ended. Never fails. Without a pass-thru connection it
// only clears the already cleared flags.
void stop_j2534_session(J2534State& j);

struct AppState {
    SharedFlag active = std::make_shared<std::atomic<bool>>(false);
    SharedFlag connected = std::make_shared<std::atomic<bool>>(false);
    SharedCell<std::string> host = std::make_shared<Cell<std::string>>(std::string{"192.168.4.1"});
    SharedCell<std::uint16_t> port = std::make_shared<Cell<std::uint16_t>>(std::uint16_t{2518});
    SharedCell<ConnectionType> connection_type = std::make_shared<Cell<ConnectionType>>(ConnectionType::tcp);
    SharedCell<std::uint64_t> frames_received = std::make_shared<Cell<std::uint64_t>>(0u);
    SharedCell<std::uint64_t> bytes_received = std::make_shared<Cell<std::uint64_t>>(0u);
    // The service discovery's state: created by the discovery commands on
    // first use, of their module's own type.
    SharedCell<std::shared_ptr<Attachment>> mdns = std::make_shared<Cell<std::shared_ptr<Attachment>>>();
    SharedCell<MenuLabels> menu_labels = std::make_shared<Cell<MenuLabels>>(default_menu_labels());
    J2534State j2534;
};

// Assembles the status record from the cells (takes host, port,
// frames_received, bytes_received, connection_type in that order, releases
// them in reverse).
ConnectionStatus snapshot_status(AppState& s);

// The exit step (the loop's exit event), on the event-loop thread:
// stop_j2534_session, active := false, connected := false, sleep 200 ms.
void on_exit_step(AppState& s);

}  // namespace qv::core
