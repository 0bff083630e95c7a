/*
 * One attribute file: "key=value" lines in ascending key order.
 */
#ifndef FLINTOR_ATTRIBUTES_H
#define FLINTOR_ATTRIBUTES_H

#include <cstdint>
#include <map>
#include <string>

#include "aError.h"

class Attributes {
public:
    /* Empty; with a file name the file is loaded (and created when missing). */
    explicit Attributes(const char* fileName = nullptr);

    aErr load(const char* fileName);
    /* NULL: the stored file name.  The file is replaced atomically; a failed
     * save leaves the file on disk as it was. */
    aErr save(const char* fileName = nullptr);

    bool set(const char* key, const char* value);
    bool set(const char* key, const std::string& value);
    std::string get(const char* key, const char* defaultValue) const;
    /* Adds the key with an empty value when it is missing. */
    int getInt(const char* key, int defaultValue);

    const std::string& fileName() const { return m_fileName; }
    const std::map<std::string, std::string>& values() const { return m_values; }
    bool changed() const { return m_changed != 0; }
    /* False when the file exists but could not be read whole (not a regular
     * file, too large, a read error): it is then never rewritten. */
    bool readable() const { return m_unreadable == 0; }
    /* Why the last load or save failed, in words; empty when nothing failed. */
    const std::string& problem() const { return m_problem; }

    /* Largest attribute file read. */
    static const size_t kMaxFileBytes = 4u * 1024u * 1024u;

    /* The pairs an attribute file's text holds, added to `values` (a later
     * line replaces an earlier value of its key). */
    static void parse(const std::string& text, std::map<std::string, std::string>* values);
    /* The text save writes for `values`. */
    static std::string format(const std::map<std::string, std::string>& values);

    /* The current local time as ctime text without its newline. */
    static std::string timeText();

private:
    static aErr readWhole(const char* fileName, std::string* text, int* error);

    std::string m_fileName;
    std::string m_problem;
    std::map<std::string, std::string> m_values;
    uint8_t m_changed = 0;
    /* Set when an existing file could not be read: saving it would lose
     * what it holds, so save refuses. */
    uint8_t m_unreadable = 0;
};

#endif
