// passrelay entry point: wires the device drivers present in this build into the
// control thread.
#include "gs_usb/gs_usb.hpp"
#include "gs_usb/inventory.hpp"
#include "main/bridge.hpp"

#if PASSRELAY_HAVE_J2534
#include "j2534/j2534.hpp"
#else
#include "protocol/can_rules.hpp"
#endif

namespace {

#if !PASSRELAY_HAVE_J2534
// Takes the same arguments as the real worker so that it fits the same slot, but reports failure
// as its startup result and returns without serving commands.
void j2534_unavailable(passrelay::Receiver<passrelay::WorkerCommand>,
                       passrelay::Sender<passrelay::StartupResult> startup, std::string, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::optional<passrelay::CanOpenOptions>) {
    (void)startup.send(passrelay::StartupResult{std::unexpect, "ERR_J2534_DLL_LOAD: J2534 support is not built in"});
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The control thread keeps only a reference to this object, so it has to outlive bridge_main;
    // as a local of main it does.
    passrelay::Drivers drivers;
#if PASSRELAY_HAVE_J2534
    drivers.j2534_worker = &passrelay::j2534_connection_worker;
    drivers.scan_registry = &passrelay::scan_j2534_registry;
#else
    drivers.j2534_worker = &j2534_unavailable;
    drivers.scan_registry = [] { return std::vector<passrelay::DeviceInfo>{}; };
#endif
    // The USB entries are set in both builds, independent of J2534 support.
    drivers.gs_usb_worker = &passrelay::gs_usb::gs_usb_worker;
    drivers.enumerate_gs_usb = &passrelay::gs_usb::enumerate_gs_usb_devices;
    return passrelay::bridge_main(argc, argv, drivers);
}
