/*
 * Turns a vyctl capture into queues of recorded replies, one queue for each distinct request
 * frame, and hands them out one at a time. load reads the file and passes its bytes to parse.
 * parse walks the JSON lines into local tables and copies them into m_replies, m_left and
 * m_warnings only once every line has passed, so a failed parse keeps the answers loaded before,
 * though m_error changes. take then looks a request up by its exact bytes. It tells a request
 * never recorded apart from one whose recorded replies are used up.
 */
#include "capturereplay.h"
#include "simulator_p.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {

// A JSON number that is a whole number from `min` to the largest int.
bool isWhole(const QJsonValue &value, double min)
{
    // Only JSON numbers pass, so the string "3" fails. 3.0 passes, but 3.5 and 2147483648 fail,
    // because toInt() is applied to the value afterwards.
    if (!value.isDouble())
        return false;
    const double v = value.toDouble();
    return v >= min && v <= 2147483647.0 && std::floor(v) == v;
}

bool hexBytes(const QJsonValue &value, QByteArray *bytes)
{
    // toString() gives an empty text for a non-string, so the isString() test is what rejects one.
    // An empty string passes and gives zero bytes. parse refuses that for an "out" line and takes
    // it as a silent reply on an "in" line.
    const QString text = value.toString();
    if (!value.isString() || text.size() % 2 != 0)
        return false;
    // Digits are accepted in either case, because the letters are compared after toLower(), so
    // "0A" and "0a" decode alike.
    const bool digits = std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
    });
    if (digits)
        *bytes = QByteArray::fromHex(text.toLatin1());
    return digits;
}

QString checkName(Simulator::Check check)
{
    // Spelled as the --check option takes it, so an error can quote the option the user should
    // give.
    return check == Simulator::Check::System ? QStringLiteral("system") : QStringLiteral("modbus");
}

} // namespace

bool CaptureReplay::load(const QString &fileName, Simulator::Check check)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("%1: %2").arg(fileName, file.errorString());
        return false;
    }
    if (!parse(file.readAll(), check)) {
        // parse has already written "line N: why" into m_error; the file name goes in front of it
        // here.
        m_error = fileName + QLatin1String(": ") + m_error;
        return false;
    }
    return true;
}

bool CaptureReplay::parse(const QByteArray &data, Simulator::Check check)
{
    // The tables are built in locals and copied to the members only at the end, which keeps a
    // failed parse from leaving a half-read capture behind.
    QHash<QByteArray, QQueue<QByteArray>> replies;
    int left = 0;
    QStringList warnings;
    QString error;
    // Records "line N: why" and returns false, so a check inside read can end the parse with one
    // return statement.
    auto fail = [&error](int line, const QString &why) {
        error = QStringLiteral("line %1: %2").arg(line).arg(why);
        return false;
    };
    auto read = [&]() {
        // A file that ends in a newline gives a last empty element, and the blank-line skip passes
        // over it. CRLF files work too, because a trailing carriage return is chopped from each
        // line.
        const QList<QByteArray> lines = data.split('\n');
        // The request whose attempt's end comes next, if any.
        QByteArray request;
        bool awaitingEnd = false;
        for (int i = 0; i < lines.size(); ++i) {
            const int number = i + 1;
            QByteArray text = lines.at(i);
            if (text.endsWith('\r'))
                text.chop(1);
            // Blank lines are skipped only after the first one. An empty first line does not parse
            // as an object, so it fails as "not a capture".
            if (i > 0 && text.trimmed().isEmpty())
                continue;
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
            if (i == 0 && !document.isObject())
                return fail(number, QStringLiteral("not a capture (no JSON object)"));
            // A line that does not parse fails the whole read, unless it is the file's last
            // element. In that case it becomes a warning and reading stops, keeping everything
            // before it.
            if (!document.isObject()) {
                // The writer flushes whole lines, so only the end of a session cut short by a
                // crash can leave part of one: everything before it is sound.
                if (i == lines.size() - 1) {
                    warnings << QStringLiteral("line %1 is cut short and was skipped").arg(number);
                    break;
                }
                return fail(number,
                            parseError.error != QJsonParseError::NoError
                                ? parseError.errorString()
                                : QStringLiteral("not a JSON object"));
            }
            const QJsonObject o = document.object();
            // A header further on starts another session: captures joined end to end.
            if (i == 0 || o.contains(QLatin1String("capture"))) {
                if (!o.value(QLatin1String("capture")).isString())
                    return fail(number, QStringLiteral("not a capture (no \"capture\" member)"));
                const QJsonValue version = o.value(QLatin1String("version"));
                if (!isWhole(version, 0))
                    return fail(number, QStringLiteral("the capture has no version"));
                if (version.toInt() != 1)
                    return fail(number,
                                QStringLiteral("capture version %1 is not supported (1 is)")
                                    .arg(version.toInt()));
                // A new session drops any request still waiting for its end, so an "in" line just
                // after a joined header answers nothing from the session before it.
                awaitingEnd = false;
                continue;
            }
            // Every frame line must carry a non-negative whole "t" and a valid "hex" before its
            // direction is even looked at.
            if (!isWhole(o.value(QLatin1String("t")), 0))
                return fail(number, QStringLiteral("\"t\" is not a count of milliseconds"));
            QByteArray bytes;
            if (!hexBytes(o.value(QLatin1String("hex")), &bytes))
                return fail(number, QStringLiteral("\"hex\" is not an even run of hex digits"));
            const QString dir = o.value(QLatin1String("dir")).toString();
            if (dir == QLatin1String("out")) {
                if (bytes.isEmpty())
                    return fail(number, QStringLiteral("a request without bytes"));
                // The other kind of check is tried only to make the message useful. A request that
                // fits it is still refused, with a hint to use that --check.
                if (!vysim::checkMatches(bytes.constData(), bytes.size(), check)) {
                    const Simulator::Check other = check == Simulator::Check::System
                        ? Simulator::Check::Modbus
                        : Simulator::Check::System;
                    QString why = QStringLiteral("request %1 does not end in a valid %2 frame "
                                                 "check")
                                      .arg(QString::fromLatin1(bytes.toHex()), checkName(check));
                    if (vysim::checkMatches(bytes.constData(), bytes.size(), other))
                        why +=
                            QStringLiteral(" (it has a %1 one: --check %1)").arg(checkName(other));
                    return fail(number, why);
                }
                request = bytes;
                // A second "out" line with no "in" line in between replaces the pending request.
                // replies[request] creates an empty queue, so take later reports Exhausted for
                // this frame instead of Unknown.
                awaitingEnd = true;
                // Known from now on, even should no reply to it be recorded.
                replies[request];
                continue;
            }
            if (dir != QLatin1String("in"))
                return fail(number, QStringLiteral("\"dir\" is neither \"out\" nor \"in\""));
            const QJsonValue statusValue = o.value(QLatin1String("status"));
            const QString status = statusValue.toString();
            if (!statusValue.isString())
                return fail(number, QStringLiteral("\"status\" is missing"));
            if (!isWhole(o.value(QLatin1String("code")), -2147483648.0))
                return fail(number, QStringLiteral("\"code\" is not a whole number"));
            // An "in" line with no pending "out" line is still validated, so a malformed one fails
            // the read, but it queues nothing.
            if (!awaitingEnd)
                continue;
            awaitingEnd = false;
            // After a write error or on a line that was not open the module heard nothing.
            if (status != QLatin1String("write error") && status != QLatin1String("not open")) {
                // Any other status queues the bytes, even when they are empty; an empty reply
                // plays back as silence. left counts every queued reply.
                replies[request].enqueue(bytes);
                ++left;
            }
        }
        return true;
    };
    if (!read()) {
        m_error = error;
        return false;
    }
    m_replies = replies;
    m_left = left;
    m_warnings = warnings;
    m_error.clear();
    return true;
}

Simulator::ReplayOutcome CaptureReplay::take(const QByteArray &request, QByteArray *reply)
{
    // Example: a request recorded twice with replies A and then B gives A on the first take, B on
    // the second and Exhausted on the third. m_left drops only on a Reply.
    reply->clear();
    const auto it = m_replies.find(request);
    if (it == m_replies.end())
        return Simulator::ReplayOutcome::Unknown;
    if (it->isEmpty())
        return Simulator::ReplayOutcome::Exhausted;
    *reply = it->dequeue();
    --m_left;
    return Simulator::ReplayOutcome::Reply;
}
