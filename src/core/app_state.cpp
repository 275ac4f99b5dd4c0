/*
 * Ends a pass-thru connection, copies the status cells into one record, and runs the exit step,
 * which ends that connection before it lowers the active and connected flags.
 */
#include "app_state.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace qv::core {

void stop_j2534_session(J2534State& j) {
    j.can_fd_active->store(false);
    j.running->store(false);
    {
        std::lock_guard lock(*j.sender_mutex);
        if (j.sender) j.sender->close();
        j.sender.reset();
    }
    std::shared_ptr<BridgeProcess> child;
    {
        std::lock_guard lock(*j.process_mutex);
        // Taking the child out under the lock lets the wait below run without it, so other users
        // of process_mutex are not held up. A second call finds nothing to end.
        child = std::move(j.process);
        j.process.reset();
    }
    if (child) {
        std::fprintf(stderr, "[j2534] Killing bridge process (PID %ld) on disconnect\n", child->pid());
        child->end_and_wait();
    }
}

ConnectionStatus snapshot_status(AppState& s) {
    ConnectionStatus st;
    // The two flags are read before the locks are taken, so they may be slightly older than the
    // cell values.
    st.active = s.active->load();
    st.connected = s.connected->load();
    // Lock order: host, port, frames_received, bytes_received, connection_type.
    std::scoped_lock host_lock(s.host->mutex);
    std::scoped_lock port_lock(s.port->mutex);
    std::scoped_lock frames_lock(s.frames_received->mutex);
    std::scoped_lock bytes_lock(s.bytes_received->mutex);
    std::scoped_lock type_lock(s.connection_type->mutex);
    st.host = s.host->value;
    st.port = s.port->value;
    st.frames_received = s.frames_received->value;
    st.bytes_received = s.bytes_received->value;
    st.connection_type = s.connection_type->value;
    return st;
}

void on_exit_step(AppState& s) {
    stop_j2534_session(s.j2534);
    s.active->store(false);
    s.connected->store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace qv::core
