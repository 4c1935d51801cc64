#pragma once
// The windows' Windows fonts by pixel height, with look-alike families where
// the Windows ones are not installed.

#include <QFont>
#include <QStringList>

inline QFont FormFont(const QString& windowsFamily, int pixelHeight, bool bold)
{
    QFont font;
    // "MS Sans Serif" and "System" are sans-serif bitmap fonts; Nimbus Sans
    // (Helvetica metrics) comes closest in width, DejaVu Sans is everywhere.
    font.setFamilies({windowsFamily, QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}
