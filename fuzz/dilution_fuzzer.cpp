// normalizedDilution and fraction on arbitrary text.
//
// Input: the text, as UTF-8 (invalid sequences become replacement characters).

#include "fuzzinput.h"

#include "vyglobal.h"

#include <QRegularExpression>

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));

    const QString normalized = normalizedDilution(text);
    if (!normalized.isNull()) {
        // Two digit runs, neither zero, joined by one slash; normalising again changes nothing.
        static const QRegularExpression form(QStringLiteral("^(\\d+)/(\\d+)$"));
        const QRegularExpressionMatch match = form.match(normalized);
        FUZZ_CHECK(match.hasMatch());
        bool ok = false;
        FUZZ_CHECK(match.captured(1).toInt(&ok, 10) > 0 && ok);
        FUZZ_CHECK(match.captured(2).toInt(&ok, 10) > 0 && ok);
        FUZZ_CHECK(normalizedDilution(normalized) == normalized);

        bool read = false;
        const double value = fraction(normalized, &read);
        FUZZ_CHECK(read);
        FUZZ_CHECK(value == match.captured(1).toDouble() / match.captured(2).toDouble());
    }

    bool ok = true;
    const double value = fraction(text, &ok);
    if (!ok)
        FUZZ_CHECK(value == 0.0);
    FUZZ_CHECK(fraction(text) == value || (std::isnan(value) && std::isnan(fraction(text))));
    return 0;
}
