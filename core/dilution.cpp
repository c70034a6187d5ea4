#include "vyglobal.h"

#include <QRegExp>

QString normalizedDilution(const QString &text)
{
    QRegExp pattern(QStringLiteral("^\\s*(\\d+)\\s*[/:]\\s*(\\d+)\\s*$"));
    if (pattern.indexIn(text) < 0)
        return QString();

    // A run too long for an int converts to 0 and is refused like a zero.
    const QString numerator = pattern.cap(1);
    if (numerator.toInt(nullptr, 10) == 0)
        return QString();
    const QString denominator = pattern.cap(2);
    if (denominator.toInt(nullptr, 10) == 0)
        return QString();

    // Leading zeros stay as typed.
    return QStringLiteral("%1/%2").arg(numerator, denominator);
}

double fraction(const QString &text, bool *ok)
{
    // A QRegExp holds the state of its last match, so a shared one would let concurrent calls
    // overwrite each other's captures. Each call matches with its own; Qt's engine cache keeps
    // the compiled pattern between calls.
    QRegExp pattern(QStringLiteral("([+-]?\\d+(?:\\.\\d*)?)\\s*[:/]\\s*([+-]?\\d+(?:\\.\\d*)?)"));

    const bool found = pattern.indexIn(text) >= 0;
    if (ok)
        *ok = found;
    if (!found)
        return 0.0;

    // A zero denominator is no error: the quotient is an infinity or NaN.
    return pattern.cap(1).toDouble() / pattern.cap(2).toDouble();
}

QStringList dilutionList()
{
    return {QStringLiteral("1/1"),   QStringLiteral("1/2"),   QStringLiteral("1/4"),
            QStringLiteral("1/5"),   QStringLiteral("1/8"),   QStringLiteral("1/10"),
            QStringLiteral("1/16"),  QStringLiteral("1/20"),  QStringLiteral("1/30"),
            QStringLiteral("1/40"),  QStringLiteral("1/50"),  QStringLiteral("1/80"),
            QStringLiteral("1/100"), QStringLiteral("1/160"), QStringLiteral("1/320"),
            QStringLiteral("2/5"),   QStringLiteral("3/4"),   QStringLiteral("3/5"),
            QStringLiteral("4/5")};
}

QString humanReadableVolume(int volume)
{
    const double v = volume;
    if (v > 1000000)
        return QStringLiteral("%1 L").arg(QString::number(v * 1e-6, 'g', 4));
    if (v > 1000)
        return QStringLiteral("%1 mL").arg(QString::number(v * 0.001, 'g', 4));
    return QStringLiteral("%1 uL").arg(QString::number(volume));
}

QString humanReadableVolume(int liquid, int volume, bool plain)
{
    // The liquid with code 4096 is dispensed by the litre and shown with one decimal.
    if (liquid != 4096 || plain)
        return humanReadableVolume(volume);
    if (volume < 100000)
        return QStringLiteral("<%1 L").arg(QString::number(0.1, 'f', 1));
    return QStringLiteral("%1 L").arg(QString::number(volume * 1e-6, 'f', 1));
}
