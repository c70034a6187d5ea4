#ifndef MODULEPATH_P_H
#define MODULEPATH_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include <QString>
#include <QVarLengthArray>

namespace Modbus {

// How a module path text is read, in one place: components separated by "/", empty ones
// skipped, each read as a decimal integer as QString::toInt reads it (not a number counts as
// 0). The first component is the module on the line, each further one a module reached
// through the one before. On the wire each component is an address of its low 8 bits.
//
// One path is read per request, so without a list of strings.
class ModulePath
{
public:
    using Components = QVarLengthArray<int, 8>;

    static Components components(const QString &path);
    // Gates on the way: the components less one, never below 0.
    static int gateCount(const QString &path);
};

} // namespace Modbus

#endif // MODULEPATH_P_H
