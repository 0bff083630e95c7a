#include "Attributes.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "aFile.h"

namespace {
const char* kCreated = "CREATED_TIME";
const char* kUpdated = "UPDATED_TIME";

std::string trim(const char* begin, const char* end)
{
    while (begin < end && isspace((unsigned char)*begin))
        begin++;
    while (end > begin && isspace((unsigned char)end[-1]))
        end--;
    return std::string(begin, end);
}
} // namespace

std::string Attributes::timeText()
{
    time_t now = time(nullptr);
    char buffer[64];
    if (ctime_r(&now, buffer) == nullptr)
        return std::string();
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

Attributes::Attributes(const char* fileName)
{
    if (fileName)
        load(fileName);
}

aErr Attributes::load(const char* fileName)
{
    if (!fileName)
        return aErrParam;
    aFileRecord* file = aFile_Open(fileName, aFileModeReadOnly);
    if (!file) {
        int error = errno;
        Log_Debug(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                  fileName, error);
        if (aFile_Exists(fileName)) {
            /* The file is there but cannot be read: never replace it. */
            m_fileName = fileName;
            m_unreadable = 1;
            return aErrRead;
        }
        set(kCreated, timeText());
        return save(fileName);
    }
    m_fileName = fileName;
    m_changed = 0;
    m_unreadable = 0;

    char line[2048];
    uint32_t length = 0;
    while (aFile_ReadLine(file, line, sizeof line, &length) == aErrNone) {
        if (length <= 2 || line[0] == '#')
            continue;
        const char* end = line + strlen(line);
        const char* equals = strchr(line, '=');
        std::string key = trim(line, equals ? equals : end);
        std::string value = equals ? trim(equals + 1, end) : std::string();
        m_values[key] = value;
    }
    return aFile_Close(&file);
}

aErr Attributes::save(const char* fileName)
{
    if (fileName) {
        m_fileName = fileName;
    } else if (m_fileName.empty()) {
        m_fileName = ".settings";
        Log_Debug(DEBUG_Attributes,
                  "Attibutes: no filename given for attributes, using default:[%s]\n",
                  m_fileName.c_str());
    }
    if (m_unreadable) {
        Log_Debug(DEBUG_Attributes,
                  "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                  m_fileName.c_str(), EIO);
        return aErrRead;
    }
    std::map<std::string, std::string> before = m_values;
    uint8_t changedBefore = m_changed;
    if (m_changed)
        set(kUpdated, timeText());

    std::string text;
    for (const auto& kv : m_values)
        text += kv.first + "=" + kv.second + "\n";
    aErr err = aFile_WriteAtomic(m_fileName.c_str(), text.data(), (uint32_t)text.size());
    if (err != aErrNone) {
        Log_Debug(DEBUG_Attributes,
                  "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                  m_fileName.c_str(), errno);
        /* The file keeps its old content; so do the values (only the update
         * time is taken back), and changed stays as it was. */
        m_values = before;
        m_changed = changedBefore;
        return err;
    }
    m_changed = 0;
    return aErrNone;
}

bool Attributes::set(const char* key, const char* value)
{
    return set(key, std::string(value ? value : ""));
}

bool Attributes::set(const char* key, const std::string& value)
{
    auto it = m_values.find(key);
    const std::string current = it == m_values.end() ? std::string() : it->second;
    if (current != value)
        m_changed = 1;
    m_values[key] = value;
    return true;
}

std::string Attributes::get(const char* key, const char* defaultValue) const
{
    auto it = m_values.find(key);
    if (it != m_values.end())
        return it->second;
    return defaultValue ? defaultValue : "";
}

int Attributes::getInt(const char* key, int defaultValue)
{
    std::string& value = m_values[key];
    if (value.empty())
        return defaultValue;
    return atoi(value.c_str());
}
