/*
 * ClockClass: the device's real-time clock (class code 83).
 */
#ifndef _Tessal_ClockClass_H_
#define _Tessal_ClockClass_H_

#include "EntityAccessors.h"

namespace Quenlor {
namespace Tessal {

constexpr uint8_t cmdCLOCK = 83;

/* (kind, name, option) of every clock accessor. */
#define aCLOCK_ACCESSORS(X)             \
    X(GET16, getYear, 1)                \
    X(SET16, setYear, 1)                \
    X(GET8, getMonth, 2)                \
    X(SET8, setMonth, 2)                \
    X(GET8, getDay, 3)                  \
    X(SET8, setDay, 3)                  \
    X(GET8, getHour, 4)                 \
    X(SET8, setHour, 4)                 \
    X(GET8, getMinute, 5)               \
    X(SET8, setMinute, 5)               \
    X(GET8, getSecond, 6)               \
    X(SET8, setSecond, 6)

class aLIBEXPORT ClockClass : public EntityClass {
public:
    aENTITY_CLASS_MEMBERS(ClockClass)

    aCLOCK_ACCESSORS(aENTITY_DECLARE)
};

}  // namespace Tessal
}  // namespace Quenlor

#endif /* _Tessal_ClockClass_H_ */
