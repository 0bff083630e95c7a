/*
 * Stores the application's settings, turning a null server URL or work directory into an empty
 * string.
 */
#include "FlintorApplication.h"

FlintorApplication::FlintorApplication(const char* serverUrl, const char* workDirectory,
                                       FlintorDisplayInterface* display)
    : m_serverUrl(serverUrl ? serverUrl : ""),
      m_workDirectory(workDirectory ? workDirectory : ""),
      m_display(display)
{
}

FlintorApplication::~FlintorApplication() = default;
