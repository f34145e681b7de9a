#include "engine/dcommand.h"
#include "engine/dcommandmanager.h"
#include "engine/dglobals.h"
#include "protocol/dcdcommand.h"
#include "protocol/dlogincommand.h"
#include "protocol/dmachineid.h"
#include "support/dscramble.h"
#include "tests/common/scriptedprompt.h"
#include "tests/common/testhome.h"
#include "transfers/duploadcommand.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {

const QString MachineId = QStringLiteral("AABBCCDDEEFF");

QByteArray base64(const QString& text)
{
    return text.toUtf8().toBase64();
}

QByteArray unscrambled(const QString& scrambledText)
{
    const CByte plain = Unscramble(CByte(scrambledText.toLatin1().constData()));
    return QByteArray(reinterpret_cast<const char*>(plain.GetData()),
                      static_cast<int>(plain.GetLength()));
}

} // namespace

// What the request builder puts on the wire, what it refuses, and what the log may show of it.
// Nothing here is sent: the commands are built and inspected.
class TestRequests : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestHome> home;
    std::unique_ptr<ScriptedPrompt> prompts;
    std::unique_ptr<DCommandManager> manager;

    void makeManager(const QString& user = "alice", const QString& password = "secret")
    {
        manager = std::make_unique<DCommandManager>();
        DGlobals::setMachineId(MachineId);
        // The stored session values, without sending the login.
        manager->login(user, password);
        for (DCommand* command : manager->registry())
            manager->abort(command->id());
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:5999/tool/?"); }

private slots:
    void init()
    {
        home = std::make_unique<TestHome>();
        prompts = std::make_unique<ScriptedPrompt>();
        // Nothing listens there: the few requests that do start fail quietly and are aborted.
        qputenv("FERRYDESK_SERVICE_HOST", "127.0.0.1");
        qputenv("FERRYDESK_SERVICE_PORT", "5999");
        qunsetenv("FERRYDESK_SECURE_PORT");
    }

    void cleanup()
    {
        manager.reset();
        prompts.reset();
        home.reset();
    }

    void payloads_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<QString>("payload");

        const QString cred = MachineId + "#2.56/alice/secret";
        QTest::newRow("startup: machine id and version only") << 0 << ""
                                                              << ""
                                                              << "secret"
                                                              << "startup=" << MachineId + "#2.56";
        QTest::newRow("login: the credential text alone") << 1 << ""
                                                          << ""
                                                          << "secret"
                                                          << "folder=" << cred;
        QTest::newRow("listing of folder 7") << 2 << "7"
                                             << ""
                                             << "secret"
                                             << "folder=" << cred + "/7";
        QTest::newRow("root listing ends with a slash") << 2 << ""
                                                        << ""
                                                        << "secret"
                                                        << "folder=" << cred + "/";
        QTest::newRow("Base64 with +, / and = kept") << 2 << "?\?\?>>>x"
                                                     << ""
                                                     << "secret"
                                                     << "folder=" << cred + "/?\?\?>>>x";
        QTest::newRow("create folder in the current folder")
            << 3 << "New"
            << ""
            << "secret"
            << "create_folder=" << cred + "/-1/New";
        QTest::newRow("rename") << 4 << "12"
                                << "Other name"
                                << "secret"
                                << "rename_f=" << cred + "/12/Other name/-1";
        QTest::newRow("move: entry first, then destination") << 5 << "12"
                                                             << "30"
                                                             << "secret"
                                                             << "move_f=" << cred + "/12/30/-1";
        QTest::newRow("delete") << 6 << "12"
                                << ""
                                << "secret"
                                << "delete_f=" << cred + "/12";
        QTest::newRow("slash in the password sent unchanged")
            << 2 << "7"
            << ""
            << "pw/with/slash"
            << "folder=" << MachineId + "#2.56/alice/pw/with/slash/7";
    }

    void payloads()
    {
        QFETCH(int, kind);
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(QString, password);
        QFETCH(QString, parameter);
        QFETCH(QString, payload);
        makeManager("alice", password);
        manager->setCurrentFolderId("-1");
        DGlobals::canModify = true;
        DCommand* command = manager->buildCommand(kind, a, b);
        QVERIFY(command);
        QCOMPARE(command->url.toEncoded(), (base() + parameter).toUtf8() + base64(payload));
        QCOMPARE(command->url.toString(QUrl::FullyEncoded).toUtf8(), command->url.toEncoded());
        if (kind == 0)
            QVERIFY(!command->url.toEncoded().contains(base64("secret")));
    }

    void theBase64RowReallyHoldsTheSpecialCharacters()
    {
        const QByteArray text = base64(MachineId + "#2.56/alice/secret/?\?\?>>>x");
        QVERIFY(text.contains('+') && text.contains('/') && text.contains('='));
    }

    void commandKinds()
    {
        makeManager();
        DGlobals::canModify = true;
        auto* startup = qobject_cast<DLoginCommand*>(manager->buildCommand(0));
        QVERIFY(startup && startup->isStartup());
        QCOMPARE(startup->commandType(), int(CmdLogin));
        auto* listing = qobject_cast<DCdCommand*>(manager->buildCommand(2, "3"));
        QVERIFY(listing);
        QCOMPARE(listing->commandType(), int(CmdListing));
        DCommand* plain = manager->buildCommand(9);
        QVERIFY(plain && plain->url.isEmpty());
        QCOMPARE(plain->commandType(), int(CmdGeneric));
        QVERIFY(manager->registry().contains(plain));
        auto* login = qobject_cast<DLoginCommand*>(manager->buildCommand(1));
        QVERIFY(login && !login->isStartup());
    }

    void changesChainAListingOfTheFolderCurrentAtBuildTime_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("create") << 3;
        QTest::newRow("rename") << 4;
        QTest::newRow("move") << 5;
        QTest::newRow("delete") << 6;
    }

    void changesChainAListingOfTheFolderCurrentAtBuildTime()
    {
        QFETCH(int, kind);
        makeManager();
        DGlobals::canModify = true;
        manager->setCurrentFolderId("42");
        DCommand* change = manager->buildCommand(kind, "5", "6");
        QVERIFY(change && change->next);
        manager->setCurrentFolderId("43");
        auto* listing = qobject_cast<DCdCommand*>(change->next);
        QVERIFY(listing);
        QVERIFY(!listing->next);
        QCOMPARE(listing->url.toEncoded(),
                 (base() + "folder=").toUtf8() + base64(MachineId + "#2.56/alice/secret/42"));
        QVERIFY(manager->registry().contains(listing));
    }

    void refusals_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("create") << 3 << "Your account Can NOT CreateFolder!";
        QTest::newRow("rename") << 4 << "Your account Can NOT RenameOperation!";
        QTest::newRow("move") << 5 << "Your account Can NOT MoveOperation!";
        QTest::newRow("delete") << 6 << "Your account Can NOT DeleteOperation!";
        QTest::newRow("upload") << 7 << "Your account Can NOT Upload!";
        QTest::newRow("download") << 8 << "Your account Can NOT Download!";
    }

    void refusals()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        makeManager();
        const int lastId = DCommand::lastId();
        QVERIFY(!manager->buildCommand(kind, home->path(), "x", "y"));
        QCOMPARE(prompts->texts(), QStringList{text});
        QCOMPARE(prompts->calls.first().kind, QStringLiteral("message"));
        QVERIFY(home->logLines().last().endsWith(text));
        QVERIFY(manager->registry().isEmpty());
        QCOMPARE(DCommand::lastId(), lastId);
    }

    void publicOperationsReturnMinusOneWhenRefused()
    {
        makeManager();
        QCOMPARE(manager->createFolder("x"), -1);
        QCOMPARE(manager->renameEntry("1", "x"), -1);
        QCOMPARE(manager->moveEntry("1", "2"), -1);
        QCOMPARE(manager->deleteEntry("1"), -1);
        QVERIFY(!manager->restoreDownload("7", home->path() + "/t"));
        QCOMPARE(prompts->texts().last(), QStringLiteral("Your account Can NOT Download!"));
        QCOMPARE(prompts->calls.size(), 5);
    }

    void uploadOfAMissingPathOrADirectoryBuildsNothingSilently()
    {
        makeManager();
        DGlobals::canModify = true;
        QVERIFY(!manager->buildCommand(7, home->path() + "/missing.bin"));
        QVERIFY(!manager->buildCommand(7, home->path()));
        QVERIFY(prompts->calls.isEmpty());
        QVERIFY(manager->registry().isEmpty());
    }

    void uploadAddressNoticeAndListing()
    {
        makeManager("alice", "pw/with/slash");
        DGlobals::canModify = true;
        DGlobals::setFtpHost("127.0.0.1");
        DGlobals::setFtpPort("2121");
        manager->setCurrentFolderId("10");
        const QString path = home->path() + "/a.avi";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(1234, 'x'));
        }
        auto* upload = qobject_cast<DUploadCommand*>(manager->buildCommand(7, path));
        QVERIFY(upload);
        const QRegularExpression serverName(
            R"(^a\.avi\.\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-\d{3}$)");
        QVERIFY2(serverName.match(upload->serverFileName()).hasMatch(),
                 qPrintable(upload->serverFileName()));
        QCOMPARE(upload->folderId(), QStringLiteral("10"));
        QCOMPARE(upload->url.scheme(), QStringLiteral("ftp"));
        QCOMPARE(upload->url.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(upload->url.port(), 2121);
        QCOMPARE(upload->url.path(), "/" + upload->serverFileName());
        QCOMPARE(upload->url.userName(), QStringLiteral("alice"));
        QCOMPARE(unscrambled(upload->url.password()), QByteArray("pw/with/slash"));

        DCommand* notice = upload->next;
        QVERIFY(notice);
        QCOMPARE(notice->url.toEncoded(), (base() + "upload_done=").toUtf8() +
                                              base64(MachineId + "#2.56/alice/pw/with/slash/" +
                                                     upload->serverFileName() + "/a.avi/1234/10"));
        auto* listing = qobject_cast<DCdCommand*>(notice->next);
        QVERIFY(listing);
        QCOMPARE(listing->url.toEncoded(), (base() + "folder=").toUtf8() +
                                               base64(MachineId + "#2.56/alice/pw/with/slash/10"));

        // Every upload scrambles anew; each address still carries the account password.
        auto* again = qobject_cast<DUploadCommand*>(manager->buildCommand(7, path));
        QVERIFY(again);
        QCOMPARE(unscrambled(again->url.password()), QByteArray("pw/with/slash"));
    }

    void restoredUploadKeepsItsStoredNames()
    {
        makeManager();
        // No permission check: the history restore has made it already.
        const QString path = home->path() + "/b.txt";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("abc");
        }
        manager->setCurrentFolderId("-1");
        DUploadCommand* upload =
            manager->restoreUpload(path, "b.txt.2024-03-05-14-07-09-042", "77");
        QVERIFY(upload);
        QVERIFY(prompts->calls.isEmpty());
        QCOMPARE(upload->serverFileName(), QStringLiteral("b.txt.2024-03-05-14-07-09-042"));
        QCOMPARE(upload->folderId(), QStringLiteral("77"));
        QCOMPARE(
            upload->next->url.toEncoded(),
            (base() + "upload_done=").toUtf8() +
                base64(MachineId + "#2.56/alice/secret/b.txt.2024-03-05-14-07-09-042/b.txt/3/77"));
    }

    void secureBase_data()
    {
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<QString>("expected");
        QTest::newRow("default port") << QByteArray() << "https://127.0.0.1/tool/?";
        QTest::newRow("443 is the default") << QByteArray("443") << "https://127.0.0.1/tool/?";
        QTest::newRow("other port") << QByteArray("8443") << "https://127.0.0.1:8443/tool/?";
    }

    void secureBase()
    {
        QFETCH(QByteArray, port);
        QFETCH(QString, expected);
        if (!port.isEmpty())
            qputenv("FERRYDESK_SECURE_PORT", port);
        makeManager();
        QCOMPARE(manager->secureBaseAddress(), expected);
        QCOMPARE(manager->baseAddress(), base());
    }

    void machineIdFromInterfaces_data()
    {
        using I = DMachineId::Interface;
        QTest::addColumn<QList<DMachineId::Interface>>("interfaces");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first non-loop-back") << QList<I>{{true, "00:00:00:00:00:00"},
                                                         {false, "52:54:00:12:34:56"},
                                                         {false, "52:54:00:AB:CD:EF"}}
                                             << "525400123456";
        QTest::newRow("only loop-back") << QList<I>{{true, "00:00:00:00:00:00"}} << "";
        QTest::newRow("no interface at all") << QList<I>{} << "";
    }

    void machineIdFromInterfaces()
    {
        QFETCH(QList<DMachineId::Interface>, interfaces);
        QFETCH(QString, expected);
        QCOMPARE(DMachineId::fromInterfaces(interfaces), expected);
    }

    void machineIdIsStoredOnceFound()
    {
        TestHome fresh;
        QCOMPARE(DGlobals::machineId(), QStringLiteral("000000000000"));
        const QString id = DCommandManager::machineId();
        QCOMPARE(DGlobals::machineId(), id.isEmpty() ? QStringLiteral("000000000000") : id);
        QVERIFY(!id.contains(':'));
    }

    void emptyMachineIdStartsThePayloadWithTheHash()
    {
        makeManager();
        DGlobals::setMachineId(QString());
        DCommand* listing = manager->buildCommand(2, "7");
        QCOMPARE(listing->url.toEncoded(),
                 (base() + "folder=").toUtf8() + base64("#2.56/alice/secret/7"));
    }

    void loginAbortsEveryLoginCommandAndClearsTheView()
    {
        makeManager();
        DCommand* startup = manager->buildCommand(0);
        DCommand* listing = manager->buildCommand(2, "1");
        QSignalSpy info(manager.get(), &DCommandManager::di_userInfoChanged);
        QSignalSpy contents(manager.get(), &DCommandManager::di_contentsChanged);
        DCommand* login = manager->buildCommand(1);
        QVERIFY(!manager->registry().contains(startup));
        QCOMPARE(startup->status(), int(StatusAborted));
        QVERIFY(manager->registry().contains(listing));
        QVERIFY(manager->registry().contains(login));
        QCOMPARE(info.size(), 1);
        QCOMPARE(info.first().first().toString(), QString());
        QCOMPARE(contents.size(), 1);
        QVERIFY(contents.first().first().value<DTreeElementList>().isEmpty());
        DCommand* second = manager->buildCommand(1);
        QVERIFY(!manager->registry().contains(login));
        QVERIFY(manager->registry().contains(second));
    }

    void maskedRequests_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("shown");
        const QString head = MachineId + "#2.56/alice/********";
        QTest::newRow("startup") << 0 << "secret"
                                 << "startup={" + MachineId + "#2.56}";
        QTest::newRow("login") << 1 << "secret"
                               << "folder={" + head + "}";
        QTest::newRow("listing") << 2 << "secret"
                                 << "folder={" + head + "/7}";
        QTest::newRow("slash password") << 2 << "pw/with/slash"
                                        << "folder={" + head + "/7}";
        QTest::newRow("create") << 3 << "pw/with/slash"
                                << "create_folder={" + head + "/-1/7}";
        QTest::newRow("rename") << 4 << "pw/with/slash"
                                << "rename_f={" + head + "/7/8/-1}";
        QTest::newRow("move") << 5 << "secret"
                              << "move_f={" + head + "/7/8/-1}";
        QTest::newRow("delete") << 6 << "s"
                                << "delete_f={" + head + "/7}";
    }

    void maskedRequests()
    {
        QFETCH(int, kind);
        QFETCH(QString, password);
        QFETCH(QString, shown);
        makeManager("alice", password);
        manager->setCurrentFolderId("-1");
        DGlobals::canModify = true;
        DCommand* command = manager->buildCommand(kind, "7", "8");
        const QString masked = manager->maskedRequest(command->url);
        QCOMPARE(masked, base() + shown);
        if (kind != 0)
            QVERIFY(!masked.contains(password));
        QVERIFY(!masked.contains(QString::fromLatin1(base64(password))));
    }

    void maskedRequestWithOtherCredentialsHidesEverythingAfterTheVersion()
    {
        makeManager("alice", "old/pass");
        DCommand* listing = manager->buildCommand(2, "7");
        manager->login("alice", "new");
        const QString masked = manager->maskedRequest(listing->url);
        QCOMPARE(masked, base() + "folder={" + MachineId + "#2.56/********}");
    }

    void maskedFtpAddress()
    {
        makeManager("alice", "secret");
        DGlobals::canModify = true;
        DGlobals::setFtpHost("127.0.0.1");
        const QString path = home->path() + "/f.bin";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        DCommand* upload = manager->buildCommand(7, path);
        QVERIFY(upload);
        const QString masked = manager->maskedRequest(upload->url);
        QVERIFY(!masked.contains(upload->url.password()));
        QVERIFY(masked.startsWith("ftp://alice:********@127.0.0.1/f.bin."));
        QCOMPARE(manager->maskedRequest(QUrl("http://127.0.0.1/tool/?ver=win&startup=1")),
                 QStringLiteral("http://127.0.0.1/tool/?ver=win&startup=1"));
    }
};

QTEST_GUILESS_MAIN(TestRequests)
#include "tst_requests.moc"
