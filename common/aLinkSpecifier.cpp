/*
 * Allocates, copies and frees the fixed 128-byte link spec record, and checks at compile time that
 * its transport words sit at the byte offsets the wire layout gives them.
 */
#include "aLinkSpecifier.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

static_assert(offsetof(linkSpec, transport) == 24, "word 6");
static_assert(offsetof(linkSpec, transport2) == 28, "word 7");
// The serial port name starts at the same byte as transport2, so writing the name overwrites word
// 7.
static_assert(offsetof(linkSpec, portName) == 28, "port name from word 7");

linkSpec* aLinkSpec_Create(linkType type)
{
    linkSpec* spec = (linkSpec*)calloc(1, sizeof(linkSpec));
    if (spec != NULL)
        spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec)
{
    linkSpec* copy = (linkSpec*)malloc(sizeof(linkSpec));
    if (copy != NULL)
        memcpy(copy, &spec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec)
{
    if (spec == NULL || *spec == NULL)
        return aErrParam;
    free(*spec);
    *spec = NULL;
    return aErrNone;
}
