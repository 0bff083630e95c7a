/*
 * Keeps one settings file as a sorted map of key=value strings that is loaded, edited in memory
 * and written back whole. load reads the file through readWhole and merges its lines into the map
 * with parse; a missing file is created at once with a creation time. set marks the object changed
 * only when a value really differs, and save adds an update time for such changes, writes the text
 * from format, and restores the map when the write fails. A file that exists but cannot be read
 * whole sets a flag that makes every later save refuse, so its content is never overwritten.
 */
#include "Attributes.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "aFile.h"

namespace {
const char* kCreated = "CREATED_TIME";
const char* kUpdated = "UPDATED_TIME";

// Strips blanks at both ends of [begin, end) without reading outside it; an all-blank range gives
// "".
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
    // ctime_r needs at least 26 bytes; 64 leaves room.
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
    m_fileName = fileName;
    // Both flags and the problem text start over, so an earlier failure does not outlive a new
    // load.
    m_changed = 0;
    m_unreadable = 0;
    m_problem.clear();

    std::string text;
    int error = 0;
    aErr e = readWhole(fileName, &text, &error);
    // Only a file that does not exist (ENOENT) is created. Any values the object already holds are
    // saved along with CREATED_TIME.
    if (e == aErrNotFound) {
        Log_Debug(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                  fileName, error);
        set(kCreated, timeText());
        return save(fileName);
    }
    if (e != aErrNone) {
        /* The file is there but could not be read whole: never replace it. */
        Log_Debug(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                  fileName, error);
        m_unreadable = 1;
        m_problem = e == aErrMode ? "not a regular file"
                    : e == aErrSize ? "larger than " + std::to_string(kMaxFileBytes) + " bytes"
                                    : strerror(error);
        return e;
    }

    // parse adds to m_values without clearing it, so values held before the load stay unless the
    // file names the same key.
    parse(text, &m_values);
    return aErrNone;
}

void Attributes::parse(const std::string& text, std::map<std::string, std::string>* values)
{
    /* Lines of any length: the program itself writes whole paths. */
    size_t pos = 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const char* line = text.data() + pos;
        size_t length = end - pos;
        pos = end;
        // The length counts the newline, so lines of two bytes or fewer ("a\n") are skipped, as
        // are lines starting with '#'.
        if (length <= 2 || line[0] == '#')
            continue;
        const char* stop = line + length;
        const char* equals = static_cast<const char*>(memchr(line, '=', length));
        // With no '=' the whole line is the key and the value is empty. For example, "  port = 80
        // \n" gives key "port" and value "80".
        std::string key = trim(line, equals ? equals : stop);
        std::string value = equals ? trim(equals + 1, stop) : std::string();
        /* Only pairs that a saved file gives back: a line of blanks (or a
         * lone "=") holds none, and one whose key begins with "#" after
         * blanks is a comment (saved without the blanks, it would be one). */
        if ((key.empty() && value.empty()) || (!key.empty() && key[0] == '#'))
            continue;
        (*values)[key] = value;
    }
}

std::string Attributes::format(const std::map<std::string, std::string>& values)
{
    std::string text;
    // The map's ordering writes keys in ascending order.
    for (const auto& kv : values)
        text += kv.first + "=" + kv.second + "\n";
    return text;
}

aErr Attributes::readWhole(const char* fileName, std::string* text, int* error)
{
    *error = 0;
    int fd;
    do {
        /* Non-blocking, so that a FIFO in the file's place cannot hang the open. */
        fd = open(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = errno;
        // Only ENOENT maps to aErrNotFound, which is the one result that lets load create the
        // file.
        return errno == ENOENT ? aErrNotFound : aErrRead;
    }
    struct stat st;
    aErr result = aErrNone;
    if (fstat(fd, &st) != 0) {
        *error = errno;
        result = aErrRead;
    } else if (!S_ISREG(st.st_mode)) {
        *error = EINVAL;
        result = aErrMode;
    } else if (st.st_size > (off_t)kMaxFileBytes) {
        *error = EFBIG;
        result = aErrSize;
    }
    char buffer[65536];
    // The size is checked again while reading, since the file may grow after fstat.
    while (result == aErrNone) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            result = aErrRead;
        } else if (n == 0) {
            break;
        } else if (text->size() + (size_t)n > kMaxFileBytes) {
            *error = EFBIG;
            result = aErrSize;
        } else {
            text->append(buffer, (size_t)n);
        }
    }
    close(fd);
    return result;
}

aErr Attributes::save(const char* fileName)
{
    if (fileName) {
        // A name given here replaces the stored one for later saves.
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
    // Snapshot taken before UPDATED_TIME is added, so a failed write can restore the map exactly.
    std::map<std::string, std::string> before = m_values;
    uint8_t changedBefore = m_changed;
    // set marks the object changed here too, because the new time text differs from the stored
    // one.
    if (m_changed)
        set(kUpdated, timeText());

    std::string text = format(m_values);
    aErr err = aFile_WriteAtomic(m_fileName.c_str(), text.data(), (uint32_t)text.size());
    // errno is read straight after the write, before any other call can change it.
    int error = errno;
    if (err == aErrMedia) {
        /* The file holds the new values; only their durability is in doubt. */
        Log_Debug(DEBUG_Attributes, "Attibutes: '%s' replaced but not yet synced (%d)\n",
                  m_fileName.c_str(), error);
        m_problem = std::string("may not be safely on disk yet: ") + strerror(error);
        // Treated as saved: changed is cleared, but the caller still gets aErrMedia.
        m_changed = 0;
        return err;
    }
    if (err != aErrNone) {
        Log_Debug(DEBUG_Attributes,
                  "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                  m_fileName.c_str(), error);
        m_problem = strerror(error);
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
    // A missing key counts as the empty string, so setting a new key to "" adds it without marking
    // the object changed.
    auto it = m_values.find(key);
    const std::string current = it == m_values.end() ? std::string() : it->second;
    if (current != value)
        m_changed = 1;
    m_values[key] = value;
    // Always true.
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
    // operator[] inserts the key when it is missing. atoi takes leading digits: "12ab" gives 12,
    // and "ab" gives 0.
    std::string& value = m_values[key];
    if (value.empty())
        return defaultValue;
    return atoi(value.c_str());
}
