/* Control functions of the simulated libusb-1.0.so.0, for tests that load it into
 * their own process (processes started with LD_LIBRARY_PATH use the environment
 * variables described in README.md instead). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces every simulated device with those of the script text and clears the
 * trace. Returns 0, or the 1-based number of the first line it cannot read. */
int sim_libusb_load(const char* script);
/* The trace since the last load, one line per recorded call; valid until the next
 * call into the library. */
const char* sim_libusb_trace(void);
/* Number of frames the adapter could not hand over (IN stream entries left). */
unsigned long sim_libusb_pending_in(int device);

#ifdef __cplusplus
}
#endif
