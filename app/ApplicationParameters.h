/*
 * The program's parameters, filled from the command line.
 */
#ifndef FLINTOR_APPLICATION_PARAMETERS_H
#define FLINTOR_APPLICATION_PARAMETERS_H

#include <cstdint>
#include <string>

#include "FlintorDisplayInterface.h"

/* Command bits of ApplicationParameters::flags. */
#define FLAG_DISCOVER   0x00000001u  /* -D */
#define FLAG_UPDATE     0x00000002u  /* -U */
#define FLAG_BUILDS     0x00000004u  /* -B */
#define FLAG_GET        0x00000008u  /* -G */
#define FLAG_INFO       0x00000010u  /* -I */
#define FLAG_CHECK      0x00000020u  /* -C */
#define FLAG_FINGERPRINT 0x00000040u /* -N */
#define FLAG_Z          0x00000080u  /* -Z */
#define FLAG_JWT        0x00000100u  /* -J */
#define FLAG_LOCAL      0x00000200u  /* -L */
#define FLAG_HELP       0x80000000u
#define FLAG_ANY_COMMAND 0x000307FFu

#define TRANSPORT_USB 1u
#define TRANSPORT_TCPIP 2u
#define TRANSPORT_RECOVER 255u

struct ApplicationParameters {
    uint32_t flags = 0;
    uint32_t serialNumber = 0;
    uint32_t routerSerialNumber = 0;
    uint32_t transport = 0;
    uint8_t transportGiven = 0;
    std::string serialPort;
    uint32_t baudRate = 0;
    uint8_t moduleAddress = 0;
    std::string firmwareFile;
    std::string historyMessage;
    std::string build;
    uint8_t echo = 0;
    std::string serverUrl;
    uint8_t noArgument = 0;
    std::string storeDirectory;
    std::string programName;
    std::string logFileName;
    uint8_t override_ = 0;
    uint8_t useUEIData = 0;
    uint32_t debugMask = 0;
    uint8_t extendedUsage = 0;
    uint8_t helpRequested = 0;

    /* Empties every text (done on every way out of main). */
    void clearTexts();
};

/* 1 when an error marked the parse failed, else 0 (also whenever help was
 * asked for). */
int Parse_Arguments(FlintorDisplayInterface* display, int argc, char** argv,
                    ApplicationParameters* params);

/* Whole-text conversions: every character must be a digit of the base (an
 * empty text passes); values beyond 32 bits give 0xFFFFFFFF.  On a bad
 * character the result is 0 and `rest` is left alone. */
uint32_t Parse_HexNumber(const char* text, char** rest);
uint32_t Parse_DecNumber(const char* text, char** rest);

#endif
