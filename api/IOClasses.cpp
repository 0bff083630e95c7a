/*
 * Rail, temperature, analog, digital and relay entities: one UEI request of
 * the class's command per table row.
 */
#include "IOClasses.h"

namespace Quenlor {
namespace Tessal {

// Binds each of the five classes to its command code, then expands each accessor table from
// IOClasses.h through a per-class adapter that adds the class name to aENTITY_DEFINE, giving one
// method definition per table row. The header expands the same tables with aENTITY_DECLARE, so
// each row's declaration and definition always agree. The adapters are undefined right after use,
// so their names stay out of later code.
aENTITY_CLASS_DEFINE_MEMBERS(RailClass, cmdRAIL)
aENTITY_CLASS_DEFINE_MEMBERS(TemperatureClass, cmdTEMPERATURE)
aENTITY_CLASS_DEFINE_MEMBERS(AnalogClass, cmdANALOG)
aENTITY_CLASS_DEFINE_MEMBERS(DigitalClass, cmdDIGITAL)
aENTITY_CLASS_DEFINE_MEMBERS(RelayClass, cmdRELAY)

#define aRAIL_DEFINE(kind, name, option) aENTITY_DEFINE(RailClass, kind, name, option)
#define aTEMPERATURE_DEFINE(kind, name, option) aENTITY_DEFINE(TemperatureClass, kind, name, option)
#define aANALOG_DEFINE(kind, name, option) aENTITY_DEFINE(AnalogClass, kind, name, option)
#define aDIGITAL_DEFINE(kind, name, option) aENTITY_DEFINE(DigitalClass, kind, name, option)
#define aRELAY_DEFINE(kind, name, option) aENTITY_DEFINE(RelayClass, kind, name, option)
aRAIL_ACCESSORS(aRAIL_DEFINE)
aTEMPERATURE_ACCESSORS(aTEMPERATURE_DEFINE)
aANALOG_ACCESSORS(aANALOG_DEFINE)
aDIGITAL_ACCESSORS(aDIGITAL_DEFINE)
aRELAY_ACCESSORS(aRELAY_DEFINE)
#undef aRAIL_DEFINE
#undef aTEMPERATURE_DEFINE
#undef aANALOG_DEFINE
#undef aDIGITAL_DEFINE
#undef aRELAY_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
