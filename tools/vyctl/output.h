#ifndef VYCTL_OUTPUT_H
#define VYCTL_OUTPUT_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QIODevice;
class QJsonObject;
struct Outcome;

// Everything vyctl prints: results as text on standard output or as one JSON document there
// with --json, notes on standard error, and the forms its tables and numbers take.

void printText(const QString &text); // standard output, as it is
void printNote(const QString &text); // standard error, after flushing standard output
void printDocument(const QJsonObject &document); // indented JSON on standard output
void printLine(const QJsonObject &document); // compact JSON on one line of standard output
void flushText(); // standard output now, as a pipe would keep it until its buffer fills

// Writes an output file (--output) whole or not at all: `write` fills a temporary file beside
// it, which replaces the file only when everything was written, so a failure (a full disk, a
// size limit, an interruption) leaves an existing file as it was. A failure is a data error that
// names the file.
Outcome writeOutput(const QString &fileName, const std::function<bool(QIODevice *)> &write);

// Columns of text, each padded to its width by padded() and separated by `gap`.
class TextTable
{
public:
    TextTable(const QVector<int> &widths, const QString &gap);
    QString row(const QStringList &cells) const; // ends with a line end

private:
    QVector<int> m_widths;
    QString m_gap;
};

QString hexBytes(const QByteArray &bytes); // "01 03 0a"
QString hexNumber(quint32 value, int digits); // "0x0B"
QString numberText(double value); // up to 12 significant digits
// Right-aligned in `width` columns, left-aligned for a negative one, as it is for 0, never cut:
// the field widths of QString::arg for its one-pass form with several arguments. A chain of
// arg() calls would take a "%1" inside an earlier argument's text for the place of the next one.
QString padded(qint64 value, int width = 0);
QString padded(const QString &text, int width);

#endif // VYCTL_OUTPUT_H
