/*
 * The application object: carries every command of the program.  Built once
 * by main after the store root exists.
 */
#ifndef FLINTOR_APPLICATION_H
#define FLINTOR_APPLICATION_H

#include <cstdint>
#include <string>

#include "FlintorDisplayInterface.h"

class FlintorApplication {
public:
    FlintorApplication(const char* serverUrl, const char* workDirectory,
                       FlintorDisplayInterface* display);
    ~FlintorApplication();

    FlintorApplication(const FlintorApplication&) = delete;
    FlintorApplication& operator=(const FlintorApplication&) = delete;

    const std::string& serverUrl() const { return m_serverUrl; }
    const std::string& workDirectory() const { return m_workDirectory; }
    FlintorDisplayInterface* display() const { return m_display; }

    /* 1 i.MX route, 2 NXP route; written by the fingerprint reader. */
    uint8_t m_recoveryKind = 0;
    /* Copied from -m before -U runs. */
    uint8_t m_useUEIData = 0;

    /* Commands are declared below as their issues land. */

private:
    std::string m_serverUrl;
    std::string m_workDirectory;
    FlintorDisplayInterface* m_display;
};

#endif
