/*
 * Sends vyctl's text and JSON to standard output through stdio, and its notes to standard error,
 * flushing standard output first so that the two streams stay in order on a shared terminal.
 * Output files go through QSaveFile, so a file is replaced only when all of it was written.
 * TextTable and the small formatting helpers give tables, hexadecimal and numbers their printed
 * form.
 */
#include "output.h"

#include "commands.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>

void printText(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
}

void printNote(const QString &text)
{
    std::fflush(stdout);
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

void printDocument(const QJsonObject &document)
{
    std::fputs(QJsonDocument(document).toJson(QJsonDocument::Indented).constData(), stdout);
}

void printLine(const QJsonObject &document)
{
    std::fputs(QJsonDocument(document).toJson(QJsonDocument::Compact).append('\n').constData(),
               stdout);
}

void flushText()
{
    std::fflush(stdout);
}

Outcome writeOutput(const QString &fileName, const std::function<bool(QIODevice *)> &write)
{
    QSaveFile file(fileName);
    // commit() does not see a failure of the last flush of its buffer (a write cut short by a
    // full disk or a size limit), so the buffer is flushed, and checked, here.
    if (file.open(QIODevice::WriteOnly) && write(&file) && file.flush() && file.commit())
        return Outcome();
    const QString error = file.errorString();
    // The error text is read first; cancelWriting then drops the temporary file, so any file
    // already at that name stays untouched.
    file.cancelWriting();
    return Outcome::failure(ExitData,
                            QStringLiteral("could not write %1: %2").arg(fileName, error));
}

TextTable::TextTable(const QVector<int> &widths, const QString &gap)
    : m_widths(widths)
    , m_gap(gap)
{ }

QString TextTable::row(const QStringList &cells) const
{
    QStringList columns;
    for (int i = 0; i < cells.size(); ++i)
        columns << padded(cells.at(i), i < m_widths.size() ? m_widths.at(i) : 0);
    return columns.join(m_gap) + QLatin1Char('\n');
}

QString hexBytes(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

QString hexNumber(quint32 value, int digits)
{
    // hexNumber(11, 2) gives "0x0B". A value that needs more digits than asked keeps all of them:
    // hexNumber(0x123, 2) gives "0x123".
    return QLatin1String("0x")
        + QString::number(value, 16).rightJustified(digits, QLatin1Char('0')).toUpper();
}

QString numberText(double value)
{
    return QString::number(value, 'g', 12);
}

QString padded(qint64 value, int width)
{
    return QString::number(value).rightJustified(width);
}

QString padded(const QString &text, int width)
{
    return width < 0 ? text.leftJustified(-width) : text.rightJustified(width);
}
