/*
 * Where the program's user-facing output goes.  Level 1 is an error (standard
 * error), any other level a message (standard output).
 */
#ifndef FLINTOR_DISPLAY_INTERFACE_H
#define FLINTOR_DISPLAY_INTERFACE_H

#include <cstdint>

class FlintorDisplayInterface {
public:
    FlintorDisplayInterface() = default;
    virtual ~FlintorDisplayInterface() = default;

    virtual void clear(bool keep) = 0;
    virtual void progress(double fraction, const char* label) = 0;
    virtual void spinner(bool active, const char* label) = 0;
    virtual void message(const char* text) = 0;
    virtual void error(const char* text) = 0;

    /* Formats the text (whole, however long: a message may name a long
     * path, and its cause stands at its end) and hands it to error() for
     * level 1, message() otherwise.  Nothing while quiet. */
    void print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void setQuiet(bool quiet) { m_quiet = quiet ? 1 : 0; }
    bool isQuiet() const { return m_quiet != 0; }

protected:
    uint8_t m_quiet = 0;
};

#endif
