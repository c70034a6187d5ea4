#ifndef CORE_H
#define CORE_H

#include "vycore_export.h"

// An exported class without state; its operations do nothing.
class VYCORE_EXPORT Core
{
public:
    Core();
    Core(const Core &other);
    Core &operator=(const Core &other);
    ~Core();
};

#endif // CORE_H
