/*
 * Names of the device models.
 */
#include "aDefs.h"

namespace {

struct ModelName {
    int model;
    const char* name;
};

// aDefs_GetModelName searches this table in order. A number absent from it, such as 6 or 12, gets
// "Unknown", and a number listed twice would return its first name.
const ModelName kModelNames[] = {
    {4, "Vantor"},
    {5, "Brisel"},
    {13, "Calmet"},
    {14, "Dorvik"},
    {15, "Elnara"},
    {16, "Fosset"},
    {17, "Gavrin"},
    {18, "Holmet"},
    {19, "Istrel"},
    {20, "Jorvel"},
    {21, "Kaspen"},
    {22, "Lumiro"},
    {23, "Mervik"},
    {24, "Norsel"},
    {25, "Orvant"},
    {26, "Rovask"},
    {27, "Pelmar"},
};

} // namespace

const char* aDefs_GetModelName(int model)
{
    for (const ModelName& entry : kModelNames) {
        if (entry.model == model)
            return entry.name;
    }
    return "Unknown";
}
