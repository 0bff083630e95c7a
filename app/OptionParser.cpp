/*
 * Reads argv one switch at a time against a table of rows. Init stores argv and the table and
 * starts at element 1, past the program name. Each Next call clears the previous result, skips
 * plain words, splits off an inline "=value", resolves the switch through lookup and, for a row
 * that needs an argument, may take the following element. Errors are left in the result fields,
 * and the walk carries on with the next call.
 */
#include "OptionParser.h"

#include <cstring>

namespace {

// Counts leading dashes. lookup compares only rows with the same count, so "-v" never abbreviates
// a row "--verbose".
size_t sDashes(const char* text)
{
    size_t n = 0;
    while (text[n] == '-')
        ++n;
    return n;
}

}  // namespace

void OptionParser::Init(int argc, char** argv, const OptionRow* table, int /*flags*/)
{
    m_argc = argc;
    m_argv = argv;
    m_table = table;
    m_index = 1;
}

const OptionRow* OptionParser::lookup(const std::string& typed, int* error) const
{
    size_t dashes = sDashes(typed.c_str());
    const char* typedName = typed.c_str() + dashes;
    size_t typedLength = typed.size() - dashes;

    const OptionRow* partial = nullptr;
    int partialCount = 0;
    // The table ends at the first row whose id is -1 or whose text is null. An exact match returns
    // at once: with rows "-v" and "-verbose", "-v" selects "-v" and "-ve" selects "-verbose" as
    // its only prefix match. An empty name after the dashes matches no prefix.
    for (const OptionRow* row = m_table; row->id != -1 && row->text != nullptr; ++row) {
        if (sDashes(row->text) != dashes)
            continue;
        if (typed == row->text) {
            *error = kOptionErrorNone;
            return row;
        }
        if (typedLength > 0 && strncmp(row->text + dashes, typedName, typedLength) == 0) {
            partial = row;
            ++partialCount;
        }
    }
    if (partialCount == 1) {
        *error = kOptionErrorNone;
        return partial;
    }
    *error = partialCount > 1 ? kOptionErrorAmbiguous : kOptionErrorUnknown;
    return nullptr;
}

bool OptionParser::Next()
{
    m_id = -1;
    m_option.clear();
    m_typed.clear();
    m_argument.clear();
    m_hasArgument = false;
    m_error = kOptionErrorNone;

    // Plain words take no part: skip them.
    while (m_index < m_argc && m_argv[m_index][0] != '-')
        ++m_index;
    if (m_index >= m_argc)
        return false;

    std::string element = m_argv[m_index++];
    std::string typed = element;
    // Splits at the first '=', so "-x=a=b" gives the switch "-x" and the argument "a=b".
    size_t equals = element.find('=');
    bool inlineArgument = equals != std::string::npos;
    if (inlineArgument) {
        typed = element.substr(0, equals);
        m_argument = element.substr(equals + 1);
        m_hasArgument = true;
    }

    m_typed = typed;
    int error = kOptionErrorNone;
    const OptionRow* row = lookup(typed, &error);
    if (row == nullptr) {
        m_option = element;
        m_error = error;
        return true;
    }
    m_id = row->id;
    m_option = row->text;

    if (row->argument == kArgumentNone) {
        if (inlineArgument) {
            m_error = kOptionErrorUnexpectedArgument;
            m_option = element;
        }
        return true;
    }
    if (inlineArgument)
        return true;
    // A required argument comes from the next element, unless that is a
    // switch, which is then read in its own right.
    if (m_index < m_argc && m_argv[m_index][0] != '-') {
        m_argument = m_argv[m_index++];
        m_hasArgument = true;
        return true;
    }
    m_error = kOptionErrorMissingArgument;
    return true;
}
