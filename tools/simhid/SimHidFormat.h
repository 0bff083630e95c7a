/*
 * Simulated HID devices: how the device side (SimHidDevice) and the host side
 * (SimHid_backend.cpp, compiled into FlintorLib only with FLINTOR_SIM_HID)
 * meet.
 *
 * The directory named to the host process by FLINTOR_SIM_HID_DIR holds one
 * Unix sequenced-packet socket per present device, named
 * "<vendor as 4 hex digits>-<product as 4 hex digits>.simhid".  Opening the
 * device connects to it.  Each message is one report with its id byte first:
 * what the host writes (hid_write) arrives as one message, and each message
 * the device sends is one input report for the host's reads.  When the
 * device closes the connection the host's reads and writes fail, as for an
 * unplugged device.
 */
#ifndef SIMHID_FORMAT_H
#define SIMHID_FORMAT_H

#define SIMHID_ENV_DIR "FLINTOR_SIM_HID_DIR"
#define SIMHID_FILE_SUFFIX ".simhid"
/* Largest report either side passes. */
#define SIMHID_MAX_REPORT 2048

#endif
