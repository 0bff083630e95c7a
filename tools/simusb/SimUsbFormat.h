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
 * Unknown keys are ignored.  Opening the device connects to the socket; from
 * then on the connection carries the raw bytes of the bulk pipes: what the
 * host writes to the OUT endpoint arrives on the simulator's end, and what
 * the simulator writes reaches the host's IN reads, at most one maximum
 * packet (64 bytes) per read.  When the simulator closes the connection, the
 * host's reads and writes fail as for an unplugged device; removing the file
 * takes the device off the list.
 */
#ifndef SIMUSB_FORMAT_H
#define SIMUSB_FORMAT_H

#define SIMUSB_ENV_DIR "TESSAL_SIM_USB_DIR"
#define SIMUSB_FILE_SUFFIX ".simusb"
#define SIMUSB_MAX_PACKET 64

#endif
