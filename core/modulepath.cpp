#include "modulepath_p.h"

#include <QStringRef>

namespace {

// A plain run of up to nine digits, the usual component, is read here; anything else (signs,
// spaces, too many digits, not a number) goes to QStringRef::toInt, whose result it is anyway.
int componentValue(const QString &path, int begin, int end)
{
    if (end - begin <= 9) {
        int value = 0;
        int i = begin;
        for (; i < end; ++i) {
            const ushort c = path.at(i).unicode();
            if (c < '0' || c > '9')
                break;
            value = value * 10 + (c - '0');
        }
        if (i == end)
            return value;
    }
    return QStringRef(&path, begin, end - begin).toInt(nullptr, 10);
}

} // namespace

namespace Modbus {

ModulePath::Components ModulePath::components(const QString &path)
{
    Components components;
    const int size = path.size();
    for (int begin = 0; begin < size;) {
        int end = path.indexOf(QLatin1Char('/'), begin);
        if (end < 0)
            end = size;
        if (end > begin)
            components.append(componentValue(path, begin, end));
        begin = end + 1;
    }
    return components;
}

int ModulePath::gateCount(const QString &path)
{
    // Counted on every transfer: the non-empty components, without converting them.
    int components = 0;
    bool inComponent = false;
    for (const QChar c : path) {
        const bool separator = c == QLatin1Char('/');
        if (!separator && !inComponent)
            ++components;
        inComponent = !separator;
    }
    return qMax(0, components - 1);
}

} // namespace Modbus
