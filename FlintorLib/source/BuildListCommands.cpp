/*
 * -B (server build list), -L (builds in the store) and -J (device token).
 */
#include <cstring>
#include <memory>
#include <vector>

#include "BirdFile.h"
#include "FlintorApplication.h"
#include "FlintorStore.h"
#include "Log.h"
#include "ServerComm.h"

// Gathers the firmware builds known for one device serial, either from the update server or from
// the local store, and fetches a device token from the server. Each server call first pings
// m_serverUrl; if the ping or the request fails, the reason goes to m_display and an empty map or
// string comes back, so callers see failure only as emptiness. The local list opens each stored
// .bird file to read its version. Print_BuildList sorts either map with sortBuildList and prints
// it as a two-column table.
std::map<std::string, std::string> FlintorApplication::Get_BuildList(uint32_t serial)
{
    BuildList builds;
    const char* url = m_serverUrl.c_str();
    if (!ServerCommClass::ping(url)) {
        m_display->print(1, "Server request failed for %s", redactUrl(m_serverUrl).c_str());
        return builds;
    }
    std::string problem;
    if (!ServerCommClass::GetBuildList(serial, &builds, url, &problem)) {
        // GetBuildList may leave a reason in problem, and an empty one gets the shorter message.
        // builds is returned as it stands even when the call fails.
        if (problem.empty())
            m_display->print(1, "Failed to retrieve builds for %08X", serial);
        else
            m_display->print(1, "Failed to retrieve builds for %08X: %s", serial, problem.c_str());
    }
    return builds;
}

// Takes the same ping-then-request path as Get_BuildList. An empty string means that either the
// ping or the token request failed, and each failure is reported on m_display.
std::string FlintorApplication::Get_DeviceJWT(uint32_t serial)
{
    std::string token;
    const char* url = m_serverUrl.c_str();
    if (!ServerCommClass::ping(url)) {
        m_display->print(1, "Server request failed for %s", redactUrl(m_serverUrl).c_str());
        return token;
    }
    if (!ServerCommClass::GetDeviceJWT(serial, &token, url))
        m_display->print(1, "Failed to retrieve jwt for %08X", serial);
    return token;
}

std::map<std::string, std::string> FlintorApplication::Get_BuildListLocal(uint32_t serial)
{
    BuildList builds;
    std::unique_ptr<FlintorStore> store =
        Create_Store(m_display, m_workDirectory, "Get_BuildListLocal");
    // If no store can be created, an empty map comes back and nothing is printed here.
    if (!store)
        return builds;
    StoreItem device;
    // An unreadable device attributes file is only reported, and the listing still goes on.
    if (store->FindDevice(serial, &device) && !device.attributes.readable())
        m_display->print(1, "Cannot use %s: %s", device.attributes.fileName().c_str(),
                         device.attributes.problem().c_str());
    std::vector<StoreItem> items;
    store->listBirds(serial, &items);
    for (const StoreItem& item : items) {
        // The build text is the path up to the first ".bird", so "1234.bird" gives "1234". With no
        // ".bird", find gives npos and substr keeps the whole path.
        size_t suffix = item.path.find(".bird");
        std::string buildText = item.path.substr(0, suffix);
        std::string version;
        if (item.isValid()) {
            std::string full = item.fullPath();
            bool loaded = false;
            // Only valid items with flag 0 whose file passes isBirdFile are opened. Every other
            // item is still listed, with an empty version.
            if (item.flag == 0 && BirdFile::isBirdFile(full.c_str())) {
                try {
                    BirdFile bird(full.c_str());
                    version = bird.getVersion();
                    loaded = true;
                } catch (const std::exception& e) {
                    /* A damaged file is still listed, with no version. */
                    Log_Debug(DEBUG_Flintor, "%s: %s\n", full.c_str(), e.what());
                }
            }
            if (loaded && !version.empty())
                Log_Debug(DEBUG_Flintor, "Found VERSION in birdfile: %s - Version: \n",
                          full.c_str());
            else if (!loaded)
                Log_Debug(DEBUG_Flintor, "Could NOT file VERSION in birdfile: %s\n", full.c_str());
        }
        // emplace keeps the first entry for a given build text, so a later item with the same text
        // is dropped.
        builds.emplace(buildText, version);
    }
    return builds;
}

void FlintorApplication::Print_BuildList(FlintorDisplayInterface* display,
                                         const std::map<std::string, std::string>& builds,
                                         uint32_t serial)
{
    if (builds.empty()) {
        display->print(0, "No builds found for device [%08X]", serial);
        return;
    }
    display->print(0, "Build List for device [%08X]:\n", serial);
    display->print(0, "%-15.15s\t%-15.15s", "Build", "Version");
    // Rows follow sortBuildList order, not the map's string order. %-15.15s pads or cuts each
    // column to 15 characters.
    for (const auto& entry : sortBuildList(builds))
        display->print(0, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
}

// Nothing is printed when the display is quiet.
void FlintorApplication::Print_Message(FlintorDisplayInterface* display, const std::string& message)
{
    /* Whole, however long: print() would cut a long token. */
    if (!display->isQuiet())
        display->message(message.c_str());
}
