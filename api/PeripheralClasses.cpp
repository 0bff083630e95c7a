/*
 * Peripheral entities: one UEI request of the class's command per table
 * row.
 */
#include "PeripheralClasses.h"

namespace Quenlor {
namespace Tessal {

// Defines the members of ten peripheral entity classes from the same accessor tables that
// PeripheralClasses.h uses to declare them, so one table row yields both the declaration and the
// definition and the two cannot drift apart. Each class first gets its class-wide members bound to
// its command code through aENTITY_CLASS_DEFINE_MEMBERS. A two-line helper macro then fixes the
// class name and forwards each (kind, name, option) row to aENTITY_DEFINE. Each helper is #undef'd
// right after its table is expanded, so it stays local to that one expansion.
aENTITY_CLASS_DEFINE_MEMBERS(MuxClass, cmdMUX)
aENTITY_CLASS_DEFINE_MEMBERS(PointerClass, cmdPOINTER)
aENTITY_CLASS_DEFINE_MEMBERS(RCServoClass, cmdRCSERVO)
aENTITY_CLASS_DEFINE_MEMBERS(SignalClass, cmdSIGNAL)
aENTITY_CLASS_DEFINE_MEMBERS(EqualizerClass, cmdEQUALIZER)
aENTITY_CLASS_DEFINE_MEMBERS(UARTClass, cmdUART)
aENTITY_CLASS_DEFINE_MEMBERS(USBSystemClass, cmdUSBSYSTEM)
aENTITY_CLASS_DEFINE_MEMBERS(EthernetClass, cmdETHERNET)
aENTITY_CLASS_DEFINE_MEMBERS(POEClass, cmdPOE)
aENTITY_CLASS_DEFINE_MEMBERS(HDBaseTClass, cmdHDBASET)

#define aMUX_DEFINE(kind, name, option) aENTITY_DEFINE(MuxClass, kind, name, option)
aMUX_ACCESSORS(aMUX_DEFINE)
#undef aMUX_DEFINE
#define aPOINTER_DEFINE(kind, name, option) aENTITY_DEFINE(PointerClass, kind, name, option)
aPOINTER_ACCESSORS(aPOINTER_DEFINE)
#undef aPOINTER_DEFINE
#define aRCSERVO_DEFINE(kind, name, option) aENTITY_DEFINE(RCServoClass, kind, name, option)
aRCSERVO_ACCESSORS(aRCSERVO_DEFINE)
#undef aRCSERVO_DEFINE
#define aSIGNAL_DEFINE(kind, name, option) aENTITY_DEFINE(SignalClass, kind, name, option)
aSIGNAL_ACCESSORS(aSIGNAL_DEFINE)
#undef aSIGNAL_DEFINE
#define aEQUALIZER_DEFINE(kind, name, option) aENTITY_DEFINE(EqualizerClass, kind, name, option)
aEQUALIZER_ACCESSORS(aEQUALIZER_DEFINE)
#undef aEQUALIZER_DEFINE
#define aUART_DEFINE(kind, name, option) aENTITY_DEFINE(UARTClass, kind, name, option)
aUART_ACCESSORS(aUART_DEFINE)
#undef aUART_DEFINE
#define aUSBSYSTEM_DEFINE(kind, name, option) aENTITY_DEFINE(USBSystemClass, kind, name, option)
aUSBSYSTEM_ACCESSORS(aUSBSYSTEM_DEFINE)
#undef aUSBSYSTEM_DEFINE
#define aETHERNET_DEFINE(kind, name, option) aENTITY_DEFINE(EthernetClass, kind, name, option)
aETHERNET_ACCESSORS(aETHERNET_DEFINE)
#undef aETHERNET_DEFINE
#define aPOE_DEFINE(kind, name, option) aENTITY_DEFINE(POEClass, kind, name, option)
aPOE_ACCESSORS(aPOE_DEFINE)
#undef aPOE_DEFINE
#define aHDBASET_DEFINE(kind, name, option) aENTITY_DEFINE(HDBaseTClass, kind, name, option)
aHDBASET_ACCESSORS(aHDBASET_DEFINE)
#undef aHDBASET_DEFINE

}  // namespace Tessal
}  // namespace Quenlor
