// Qt's own buttons speak Chinese once the window's program has loaded Qt's
// zh_CN translation: the standard buttons of a message box.
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTest>

#include "qt_translation.h"

using namespace grub_repair;

// Checks the button texts after one installation of the translation. Qt Test runs initTestCase
// before the other slots, and a skip there skips them all, so a machine without the .qm file
// reports no false failures.
class QtTranslationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const QString file = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm");
        if (!QFile::exists(file))
            QSKIP(qPrintable(QStringLiteral("Qt's Chinese translation is not installed here (") + file +
                             QStringLiteral("; Debian package qt6-translations-l10n)")));
        // Installed on the application before a box exists, since the standard buttons take their
        // translated text when they are created.
        QVERIFY(install_qt_translation(*QCoreApplication::instance()));
    }

    void standard_buttons_data() {
        // The enum value travels as an int and is cast back in the test.
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("OK") << int(QMessageBox::Ok) << QString::fromUtf8("确定");
        QTest::newRow("Cancel") << int(QMessageBox::Cancel) << QString::fromUtf8("取消");
        QTest::newRow("Yes") << int(QMessageBox::Yes) << QString::fromUtf8("是(&Y)");
        QTest::newRow("No") << int(QMessageBox::No) << QString::fromUtf8("否(&N)");
        QTest::newRow("Close") << int(QMessageBox::Close) << QString::fromUtf8("关闭");
    }
    void standard_buttons() {
        QFETCH(int, button);
        QFETCH(QString, text);
        QMessageBox box;
        box.setStandardButtons(QMessageBox::StandardButton(button));
        QAbstractButton* shown = box.button(QMessageBox::StandardButton(button));
        // button() returns null for a button the box does not have, so this check has to precede
        // text().
        QVERIFY(shown);
        QCOMPARE(shown->text(), text);
    }
};

QTEST_MAIN(QtTranslationTest)
#include "qt_translation_test.moc"
