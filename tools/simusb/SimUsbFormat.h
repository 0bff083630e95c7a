/*
 * Simulated USB devices: how the simulator side (SimUsbEndpoint) describes a
 * device to the host side (the simulated backend inside libtessal, built only
 * with FLINTOR_SIM_USB).
 *
 * A directory, named to the host process by the environment variable
 * TESSAL_SIM_USB_DIR, holds one description file per present device, named
 * "<serial as 8 hex digits>.simusb", written atomically (temporary name, then
 * rename).  Its lines are "key=value":
 *   vendor=6A3F           hexadecimal vendor id
 *   product=0011          hexadecimal product id (0x00mm, mm = model)
 *   serial=1A2B3C4D       serial-number string descriptor as the device gives it
 *   socket=/dir/x.sock    Unix stream socket the simulator listens on
 *   claim=shared          optional: any number of host handles may hold the
 *                         device at once (a knob for tests); without it the
 *                         device is claimed by one handle at a time
 * Unknown keys are ignored.  Opening the device connects to the socket; from
 * then on the connection carries the raw bytes of the bulk pipes: what the
 * host writes to the OUT endpoint arrives on the simulator's end, and what
 * the simulator writes reaches the host's IN reads, at most one maximum
 * packet (64 bytes) per read.  When the simulator closes the connection, the
 * host's reads and writes fail as for an unplugged device; removing the file
 * takes the device off the list.
 *
 * Claims: the host's side keeps the claim of a device in "<socket>.claim"
 * (an flock of one open handle; see aSimUSB_backend.cpp).  A second open
 * while one handle holds it fails as a claimed interface does (BUSY).  The
 * file is never removed while the device may be in use.
 */
#ifndef SIMUSB_FORMAT_H
#define SIMUSB_FORMAT_H

#define SIMUSB_ENV_DIR "TESSAL_SIM_USB_DIR"
#define SIMUSB_FILE_SUFFIX ".simusb"
#define SIMUSB_MAX_PACKET 64
#define SIMUSB_KEY_CLAIM "claim"
#define SIMUSB_CLAIM_SHARED "shared"
#define SIMUSB_CLAIM_SUFFIX ".claim"

#endif
