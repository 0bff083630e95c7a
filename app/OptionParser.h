/*
 * Table-driven command-line option parser.
 *
 * Only "-" starts a switch; any other element is a plain word and is passed
 * over.  "-x=value" gives a switch its argument inline.  A switch may be
 * abbreviated when the abbreviation selects exactly one row.
 */
#ifndef FLINTOR_OPTION_PARSER_H
#define FLINTOR_OPTION_PARSER_H

#include <string>

enum OptionId { kOptionHelp = 0, kOptionCommand = 1, kOptionValue = 2 };
enum OptionArgument { kArgumentNone = 0, kArgumentRequired = 1 };

struct OptionRow {
    int id;
    const char* text;
    int argument;
};

enum OptionError {
    kOptionErrorNone = 0,
    kOptionErrorUnknown,
    kOptionErrorAmbiguous,
    kOptionErrorMissingArgument,
    kOptionErrorUnexpectedArgument,
};

class OptionParser {
public:
    void Init(int argc, char** argv, const OptionRow* table, int flags);
    /* False at the end of argv.  After true: id(), option(), argument(),
     * hasArgument(), error() describe the element just read. */
    bool Next();

    int id() const { return m_id; }
    /* The matched row's own text, or the typed switch after an error. */
    const std::string& option() const { return m_option; }
    /* The switch as typed, without an "=" argument ("-O" for a row "-OVERRIDE"). */
    const std::string& typed() const { return m_typed; }
    const std::string& argument() const { return m_argument; }
    bool hasArgument() const { return m_hasArgument; }
    int error() const { return m_error; }

private:
    const OptionRow* lookup(const std::string& typed, int* error) const;

    int m_argc = 0;
    char** m_argv = nullptr;
    const OptionRow* m_table = nullptr;
    int m_index = 1;

    int m_id = -1;
    std::string m_option;
    std::string m_typed;
    std::string m_argument;
    bool m_hasArgument = false;
    int m_error = kOptionErrorNone;
};

#endif
