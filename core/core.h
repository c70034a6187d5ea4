#ifndef CORE_H
#define CORE_H

#include "vycore_export.h"

/// An exported class without state, kept for the interface; its operations do nothing.
class VYCORE_EXPORT Core
{
public:
    /// Does nothing.
    Core();
    /// Does nothing.
    Core(const Core &other);
    /// Does nothing.
    Core &operator=(const Core &other);
    /// Does nothing.
    ~Core();
};

#endif // CORE_H
