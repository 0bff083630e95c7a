/*
 * Declaring entity accessors from one table.
 *
 * An entity class lists its accessors once, as an X-macro table of
 * (kind, name, option) rows:
 *
 *   #define FOO_ACCESSORS(X)          \
 *       X(GET8, getMode, 1)           \
 *       X(SET8, setMode, 1)           \
 *       X(GET32_SUB, getVoltage, 4)   \
 *       X(CALL, reset, 11)
 *
 * and expands it in the class body with aENTITY_DECLARE (one real member
 * function declaration per row) and in its source file with
 * aENTITY_DEFINE_FOR(Class) (one out-of-line definition per row), so every
 * accessor is an ordinary exported member function with its own name.
 *
 * Kinds and the signatures they give (T is the value type):
 *   GET8 GET16 GET32 GETI32        aErr name(T* value)
 *   SET8 SET16 SET32 SETI32        aErr name(T value)
 *   GET8_SUB ... GETI32_SUB        aErr name(uint8_t subindex, T* value)
 *   SET8_SUB ... SETI32_SUB        aErr name(uint8_t subindex, T value)
 *   CALL                           aErr name()
 *   GETBYTES                       aErr name(uint8_t* buffer, uint32_t size, uint32_t* received)
 *   SETBYTES                       aErr name(const uint8_t* data, uint32_t length)
 *   GETLIST                        aErr name(uint32_t* list, uint32_t count, uint32_t* received)
 *                                  (a reply of no whole number of elements: aErrSize)
 *   SETLIST                        aErr name(const uint32_t* list, uint32_t count)
 *
 * Kinds with a check or a failure rule of their own:
 *   GETI32_ZERO_ON_FAIL            aErr name(int32_t* value): a NULL pointer
 *                                  is aErrParam before anything is sent; any
 *                                  result but aErrNone or aErrStreamStale
 *                                  leaves 0 in *value
 *   SETBYTES_EXACTLY4              aErr name(const uint8_t* data, uint32_t length):
 *                                  a length other than 4 is aErrSize before
 *                                  anything is sent (IPv4 addresses)
 */
#ifndef _Tessal_EntityAccessors_H_
#define _Tessal_EntityAccessors_H_

#include "EntityClass.h"

/* ---- declarations (inside the class body) ---- */
#define aENTITY_DECLARE(kind, name, option) aENTITY_DECL_##kind(name)

#define aENTITY_DECL_GET8(n) aErr n(uint8_t* value);
#define aENTITY_DECL_GET16(n) aErr n(uint16_t* value);
#define aENTITY_DECL_GET32(n) aErr n(uint32_t* value);
#define aENTITY_DECL_GETI32(n) aErr n(int32_t* value);
#define aENTITY_DECL_SET8(n) aErr n(uint8_t value);
#define aENTITY_DECL_SET16(n) aErr n(uint16_t value);
#define aENTITY_DECL_SET32(n) aErr n(uint32_t value);
#define aENTITY_DECL_SETI32(n) aErr n(int32_t value);
#define aENTITY_DECL_GET8_SUB(n) aErr n(uint8_t subindex, uint8_t* value);
#define aENTITY_DECL_GET16_SUB(n) aErr n(uint8_t subindex, uint16_t* value);
#define aENTITY_DECL_GET32_SUB(n) aErr n(uint8_t subindex, uint32_t* value);
#define aENTITY_DECL_GETI32_SUB(n) aErr n(uint8_t subindex, int32_t* value);
#define aENTITY_DECL_SET8_SUB(n) aErr n(uint8_t subindex, uint8_t value);
#define aENTITY_DECL_SET16_SUB(n) aErr n(uint8_t subindex, uint16_t value);
#define aENTITY_DECL_SET32_SUB(n) aErr n(uint8_t subindex, uint32_t value);
#define aENTITY_DECL_SETI32_SUB(n) aErr n(uint8_t subindex, int32_t value);
#define aENTITY_DECL_CALL(n) aErr n();
#define aENTITY_DECL_GETBYTES(n) aErr n(uint8_t* buffer, uint32_t size, uint32_t* received);
#define aENTITY_DECL_SETBYTES(n) aErr n(const uint8_t* data, uint32_t length);
#define aENTITY_DECL_GETLIST(n) aErr n(uint32_t* list, uint32_t count, uint32_t* received);
#define aENTITY_DECL_SETLIST(n) aErr n(const uint32_t* list, uint32_t count);

#define aENTITY_DECL_GETI32_ZERO_ON_FAIL(n) aErr n(int32_t* value);
#define aENTITY_DECL_SETBYTES_EXACTLY4(n) aErr n(const uint8_t* data, uint32_t length);

/* ---- definitions (in the class's source file) ----
 * Use as:  #define X(kind, name, option) aENTITY_DEFINE(Class, kind, name, option)
 *          FOO_ACCESSORS(X)                                                    */
#define aENTITY_DEFINE(cls, kind, name, option) aENTITY_DEF_##kind(cls, name, option)

#define aENTITY_DEF_GET8(c, n, o) \
    aErr c::n(uint8_t* value) { return getUEI8((uint8_t)(o), value); }
#define aENTITY_DEF_GET16(c, n, o) \
    aErr c::n(uint16_t* value) { return getUEI16((uint8_t)(o), value); }
#define aENTITY_DEF_GET32(c, n, o) \
    aErr c::n(uint32_t* value) { return getUEI32((uint8_t)(o), value); }
#define aENTITY_DEF_GETI32(c, n, o) \
    aErr c::n(int32_t* value) { return getUEIInt32((uint8_t)(o), value); }
#define aENTITY_DEF_SET8(c, n, o) \
    aErr c::n(uint8_t value) { return setUEI8((uint8_t)(o), value); }
#define aENTITY_DEF_SET16(c, n, o) \
    aErr c::n(uint16_t value) { return setUEI16((uint8_t)(o), value); }
#define aENTITY_DEF_SET32(c, n, o) \
    aErr c::n(uint32_t value) { return setUEI32((uint8_t)(o), value); }
#define aENTITY_DEF_SETI32(c, n, o) \
    aErr c::n(int32_t value) { return setUEI32((uint8_t)(o), (uint32_t)value); }
#define aENTITY_DEF_GET8_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, uint8_t* value) { return getUEI8((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_GET16_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, uint16_t* value) { return getUEI16((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_GET32_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, uint32_t* value) { return getUEI32((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_GETI32_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, int32_t* value) { return getUEIInt32((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_SET8_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, uint8_t value) { return setUEI8((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_SET16_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, uint16_t value) { return setUEI16((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_SET32_SUB(c, n, o) \
    aErr c::n(uint8_t subindex, uint32_t value) { return setUEI32((uint8_t)(o), subindex, value); }
#define aENTITY_DEF_SETI32_SUB(c, n, o)                   \
    aErr c::n(uint8_t subindex, int32_t value)            \
    {                                                     \
        return setUEI32((uint8_t)(o), subindex, (uint32_t)value); \
    }
#define aENTITY_DEF_CALL(c, n, o) \
    aErr c::n() { return callUEI((uint8_t)(o)); }
#define aENTITY_DEF_GETBYTES(c, n, o)                              \
    aErr c::n(uint8_t* buffer, uint32_t size, uint32_t* received)  \
    {                                                              \
        return getUEIBytes((uint8_t)(o), buffer, size, received);  \
    }
#define aENTITY_DEF_SETBYTES(c, n, o) \
    aErr c::n(const uint8_t* data, uint32_t length) { return setUEIBytes((uint8_t)(o), data, length); }
#define aENTITY_DEF_GETLIST(c, n, o)                              \
    aErr c::n(uint32_t* list, uint32_t count, uint32_t* received) \
    {                                                             \
        return getUEIList((uint8_t)(o), list, count, received);   \
    }
#define aENTITY_DEF_SETLIST(c, n, o) \
    aErr c::n(const uint32_t* list, uint32_t count) { return setUEIList((uint8_t)(o), list, count); }

#define aENTITY_DEF_GETI32_ZERO_ON_FAIL(c, n, o)           \
    aErr c::n(int32_t* value)                              \
    {                                                      \
        if (value == nullptr)                              \
            return aErrParam;                              \
        aErr e = getUEIInt32((uint8_t)(o), value);         \
        if (e != aErrNone && e != aErrStreamStale)         \
            *value = 0;                                    \
        return e;                                          \
    }
#define aENTITY_DEF_SETBYTES_EXACTLY4(c, n, o)                        \
    aErr c::n(const uint8_t* data, uint32_t length)                   \
    {                                                                 \
        return length != 4 ? aErrSize : setUEIBytes((uint8_t)(o), data, length); \
    }

/* ---- the members every entity class has ----
 * In the class body:   aENTITY_CLASS_MEMBERS(Class)
 * In its source file:  aENTITY_CLASS_DEFINE_MEMBERS(Class, commandCode)
 * Construction, copying (copies share the entity), destruction and
 * init(Module*, index), which binds the entity with the class's command. */
#define aENTITY_CLASS_MEMBERS(cls)         \
    cls();                                 \
    cls(const cls& other);                 \
    cls& operator=(const cls& other);      \
    ~cls() override;                       \
    void init(Module* module, uint8_t index);

#define aENTITY_CLASS_DEFINE_MEMBERS(cls, command)                                   \
    cls::cls() = default;                                                           \
    cls::cls(const cls& other) = default;                                           \
    cls& cls::operator=(const cls& other) = default;                                \
    cls::~cls() = default;                                                          \
    void cls::init(Module* module, uint8_t index) { EntityClass::init(module, (command), index); }

#endif /* _Tessal_EntityAccessors_H_ */
