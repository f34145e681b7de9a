#include "protocol/dmachineid.h"
#include "support/dlog.h"
#include "tests/protocol/protocolsession.h"
#include "transfers/duploadcommand.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace {

const int Timeout = ProtocolSession::Timeout;
const QString Carol = QStringLiteral("p/ss+w=rd");
const QString Page = QStringLiteral("http://127.0.0.1:9/news.html");
const QJsonObject Alice{
    {"param1", "1"}, {"reason1", ""}, {"param2", "1"}, {"reason2", ""}, {"max_usp", 0}};

// The default accounts plus "carol", whose password holds "/", "+" and "=", and a news page.
QString scenario()
{
    QJsonObject root = QJsonDocument::fromJson(StandIn::defaultScenario().toUtf8()).object();
    QJsonObject accounts = root["accounts"].toObject();
    QJsonObject carol = accounts["alice"].toObject();
    carol["password"] = Carol;
    accounts["carol"] = carol;
    root["accounts"] = accounts;
    root["popup_url"] = Page;
    return QString::fromUtf8(QJsonDocument(root).toJson());
}

QString base64(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// "base?parameter=" followed by the Base64 of the payload after the "=".
QString encoded(const QString& request)
{
    const int split = request.indexOf('=') + 1;
    return request.left(split) + base64(request.mid(split));
}

} // namespace

// Requests and login flows against the stand-in service: what goes on the wire, what the log
// and the "-d" dump may show of it (Base64 hides nothing), what is refused before anything is
// sent, what the account answer sets, the order of the signals, and which failures are retried.
class TestRequests : public QObject
{
    Q_OBJECT

private:
    StandIn standIn{scenario()};
    std::unique_ptr<ProtocolSession> s;
    QStringList events;
    QStringList logView;

    bool waitFor(const QString& event)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, Timeout);
    }

    // Three retry periods: long enough for a retry that should not come.
    static void waitOutRetries() { QTest::qWait(DTimings::scaled(DTimings::RetryPeriodMs) * 3); }

private slots:
    void initTestCase()
    {
        QVERIFY(startStandIn(standIn));
        connect(DLogHub::instance(), &DLogHub::di_entry, this,
                [this](const QString& text, int) { logView << text; });
    }

    void init()
    {
        standIn.reset();
        standIn.setAccount("alice", Alice);
        s = std::make_unique<ProtocolSession>();
        events.clear();
        logView.clear();
        DCommandManager* m = &s->manager;
        connect(m, &DCommandManager::di_userInfoChanged, this,
                [this](const QString& info) { events << "info:" + info.left(14); });
        connect(m, &DCommandManager::di_contentsChanged, this, [this](const DTreeElementList& l) {
            events << "contents:" + QString::number(l.size());
        });
        connect(m, &DCommandManager::di_engineStarted, this, [this] { events << "engineStarted"; });
        connect(m, &DCommandManager::di_loggedIn, this, [this] { events << "loggedIn"; });
    }

    void cleanup() { s.reset(); }

    void requestShapes_data()
    {
        for (const char* column : {"kind", "a", "b", "parameter", "fields", "user", "password"})
            QTest::addColumn<QString>(column);
        QTest::addColumn<QString>("machineId");
        const auto row = [](const char* name, const QString& kind, const QString& a,
                            const QString& b, const QString& parameter, const QString& fields,
                            const QString& user = "alice", const QString& password = "secret",
                            const QString& machineId = "AABBCCDDEEFF") {
            QTest::newRow(name) << kind << a << b << parameter << fields << user << password
                                << machineId;
        };
        row("startup: machine id and version only", "0", "", "", "startup=", "");
        row("login: the credential text alone", "1", "", "", "folder=", "", "carol", Carol);
        row("root listing ends with a slash", "2", "", "", "folder=", "/");
        row("Base64 +, / and = not escaped", "2", "?\?\?>>>x", "", "folder=", "/?\?\?>>>x");
        row("create right after login: -1", "3", "New", "", "create_folder=", "/-1/New", "carol",
            Carol);
        row("rename", "4", "12", "Other name", "rename_f=", "/12/Other name/-1");
        row("move: entry, destination, current", "5", "12", "30", "move_f=", "/12/30/-1");
        row("delete", "6", "12", "", "delete_f=", "/12");
        row("slashes in the password sent unchanged", "2", "50", "", "folder=", "/50", "bob",
            "pw/with/slash");
        row("empty machine id: payload starts with #", "2", "7", "", "folder=", "/7", "alice",
            "secret", "");
    }

    // Sent after a real login.
    void requestShapes()
    {
        QFETCH(QString, machineId);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, kind);
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(QString, parameter);
        QFETCH(QString, fields);
        DGlobals::setMachineId(machineId);
        DGlobals::dumpResponses = true;
        QVERIFY(s->logIn(user, password));
        const int before = standIn.requests().size();
        DCommand* command = s->manager.buildCommand(kind.toInt(), a, b);
        QVERIFY(command);
        command->dstart();
        QVERIFY(s->settle());
        const QString head = machineId + "#2.56";
        const bool startup = kind == "0";
        const QString payload = startup ? head : head + "/" + user + "/" + password + fields;
        const QJsonArray requests = standIn.requests();
        QCOMPARE(requests.at(before)["query"].toString(), parameter + base64(payload));

        // The log file and the "-d" dump show every request with the password masked.
        const QString masked = startup ? head : head + "/" + user + "/********" + fields;
        const QString dump = readFile(s->home.dataFolder() + "/dftp.dump");
        for (const QString& text : {s->logText(), dump}) {
            QVERIFY2(text.contains(parameter + "{" + masked + "}"), qPrintable(masked));
            QVERIFY(!text.contains(password) && !text.contains(base64(password)));
            for (const QJsonValue request : requests) {
                const QString query = request["query"].toString();
                QVERIFY2(!text.contains(query.mid(query.indexOf('=') + 1)), qPrintable(query));
            }
        }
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
        QTest::newRow("restored download") << -1 << "Your account Can NOT Download!";
    }

    // Both flags are false until a login answer sets them.
    void refusals()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        const int lastId = DCommand::lastId();
        const QString path = s->home.path();
        QVERIFY(kind < 0 ? !s->manager.restoreDownload("7", path + "/t")
                         : !s->manager.buildCommand(kind, path, "x", "y"));
        QCOMPARE(s->prompts.texts(), QStringList{text});
        QCOMPARE(s->prompts.calls.first().kind, QStringLiteral("message"));
        QVERIFY(s->home.logLines().last().endsWith(text));
        QCOMPARE(DCommand::lastId(), lastId);
        QCoreApplication::processEvents();
        QVERIFY(standIn.requests().isEmpty());
    }

    void uploadAddressNoticeAndListing()
    {
        QVERIFY(s->logIn("bob", "pw/with/slash"));
        const QString bob = s->manager.baseAddress() + "%1=" + credentials("bob", "pw/with/slash");
        const auto address = [](DCommand* c) { return c->url.toString(QUrl::FullyEncoded); };
        DGlobals::setFtpHost("127.0.0.1");
        DGlobals::setFtpPort("2121");
        s->manager.setCurrentFolderId("50");
        // Missing paths and directories are dropped without a word.
        QVERIFY(!s->manager.buildCommand(7, s->home.path() + "/missing.bin"));
        QVERIFY(!s->manager.buildCommand(7, s->home.path()));
        const QString path = s->home.path() + "/a.avi";
        QVERIFY(writeFile(path, QByteArray(1234, 'x')));
        auto* upload = qobject_cast<DUploadCommand*>(s->manager.buildCommand(7, path));
        QVERIFY(upload);
        const QString name = upload->serverFileName();
        QVERIFY2(QRegularExpression(R"(^a\.avi\.\d{4}(-\d{2}){5}-\d{3}$)").match(name).hasMatch(),
                 qPrintable(name));
        QCOMPARE(upload->url.toString(QUrl::RemovePassword), "ftp://bob@127.0.0.1:2121/" + name);
        QVERIFY(!upload->url.password().isEmpty() && !upload->url.toString().contains("with"));
        QVERIFY(s->manager.maskedRequest(upload->url).startsWith("ftp://bob:********@127.0.0.1"));
        QCOMPARE(upload->noticeAddress().toString(QUrl::FullyEncoded),
                 encoded(bob.arg("upload_done") + "/" + name + "/a.avi/1234/50"));
        QCOMPARE(address(upload->next), encoded(bob.arg("folder") + "/50"));
        // A restored upload keeps the names stored with it.
        DUploadCommand* restored = s->manager.restoreUpload(path, "a.avi.2024-03-05", "77");
        QVERIFY(restored);
        QCOMPARE(restored->noticeAddress().toString(QUrl::FullyEncoded),
                 encoded(bob.arg("upload_done") + "/a.avi.2024-03-05/a.avi/1234/77"));
        s->manager.abortAll();
    }

    void machineIdSkipsLoopBack()
    {
        QCOMPARE(DMachineId::fromInterfaces({{true, "00:00:00:00:00:00"},
                                             {false, "52:54:00:12:34:56"},
                                             {false, "52:54:00:AB:CD:EF"}}),
                 QStringLiteral("525400123456"));
        QCOMPARE(DMachineId::fromInterfaces({{true, "00:00:00:00:00:00"}}), QString());
        // Nothing found leaves the stored zeros, so the next request looks again.
        const QString id = DCommandManager::machineId();
        QCOMPARE(DGlobals::machineId(), id.isEmpty() ? QStringLiteral("000000000000") : id);
    }

    // A command built before the user logged in again carries the old password.
    void maskingHidesAnOlderPasswordToo()
    {
        s->manager.login("alice", "old/pass");
        DCommand* listing = s->manager.buildCommand(2, "7");
        s->manager.login("alice", "new");
        QCOMPARE(s->manager.maskedRequest(listing->url),
                 s->manager.baseAddress() + "folder={" + DGlobals::machineId() + "#2.56/********}");
        s->manager.abortAll();
    }

    void startupThenLoginInOrder()
    {
        s->manager.startEngine();
        QVERIFY(logView.contains("Connecting to 127.0.0.1"));
        QVERIFY(s->home.logLines().last().endsWith("#Connecting to web server..."));
        QVERIFY(waitFor("engineStarted"));
        QCOMPARE(events, (QStringList{"info:<detail>\n<b>We", "contents:0", "engineStarted"}));
        QCOMPARE(DGlobals::ftpHost() + ":" + DGlobals::ftpPort(),
                 "127.0.0.1:" + QString::number(standIn.ftpPort()));
        QCOMPARE(s->prompts.calls.size(), 1);
        QCOMPARE(s->prompts.calls[0].kind + " " + s->prompts.calls[0].text, "page " + Page);

        events.clear();
        QVERIFY(s->manager.login("alice", "secret") > 0);
        QVERIFY(waitFor("loggedIn"));
        // The view is cleared first, then the account's detail text and the root entries.
        QCOMPARE(events, (QStringList{"info:", "contents:0", "info:<detail>\n<b>Ac", "contents:4",
                                      "loggedIn"}));
        QVERIFY(logView.contains("127.0.0.1 is ready!"));
        QVERIFY(DGlobals::canModify && DGlobals::canDownload);
        QCOMPARE(s->manager.currentFolderId(), QStringLiteral("-1"));
        QVERIFY(s->settle());
        // Startup, then login, no separate listing; the startup answer also asked for the
        // newest version, once, on a worker of its own.
        QTRY_COMPARE(standIn.requests("ver").size(), 1);
        QCOMPARE(standIn.requests().size(), 3);
    }

    void accountAnswer_data()
    {
        QTest::addColumn<QJsonObject>("account");
        QTest::addColumn<QString>("values");
        QTest::addColumn<QStringList>("shown");
        const auto row = [](const char* name, const QJsonObject& account, const char* values,
                            const QStringList& shown = {}) {
            QTest::newRow(name) << account << QString(values) << shown;
        };
        row("max_usp 99 is no cap", {{"max_usp", 99}}, "modify=1 download=1 cap=0");
        row("max_usp 100 is the lowest cap", {{"max_usp", 100}}, "modify=1 download=1 cap=100");
        row("max_usp 20000 is the highest cap", {{"max_usp", 20000}},
            "modify=1 download=1 cap=20000");
        row("max_usp 20001 is no cap", {{"max_usp", 20001}}, "modify=1 download=1 cap=0");
        row("max_usp not a number", {{"max_usp", "fast"}}, "modify=1 download=1 cap=0");
        row("max_usp absent keeps the cap", {{"max_usp", QJsonValue::Null}},
            "modify=1 download=1 cap=555");
        row("param1 0 with its reason", {{"param1", "0"}, {"reason1", "Uploads are off"}},
            "modify=0 download=1 cap=0", {"Uploads are off"});
        row("param2 0 with its reason",
            {{"param1", "yes"}, {"param2", "0"}, {"reason2", "No downloads"}},
            "modify=1 download=0 cap=0", {"No downloads"});
        row("missing flags keep the old values",
            {{"param1", QJsonValue::Null}, {"param2", QJsonValue::Null}},
            "modify=1 download=0 cap=0",
            {"You CAN NOT UPLOAD! Because server not allow ! Please contact administrator!",
             "You CAN NOT DOWNLOAD! Because server not allow ! Please contact administrator!"});
    }

    void accountAnswer()
    {
        QFETCH(QJsonObject, account);
        QFETCH(QString, values);
        // Values of an earlier login, kept when the answer says nothing.
        DGlobals::canModify = true;
        DGlobals::canDownload = false;
        DGlobals::uploadSpeedCap = 555;
        standIn.setAccount("alice", account);
        QVERIFY(s->logIn());
        QCOMPARE(QString("modify=%1 download=%2 cap=%3")
                     .arg(int(DGlobals::canModify))
                     .arg(int(DGlobals::canDownload))
                     .arg(DGlobals::uploadSpeedCap.load()),
                 values);
        QTEST(s->prompts.texts(), "shown");
    }

    // The service's own refusal (value 0): told once, never sent again.
    void refusedLoginIsNotRetried()
    {
        const int id = s->manager.login("alice", "wrong");
        const QString text = QStringLiteral("Invalid user name or password");
        QTRY_COMPARE_WITH_TIMEOUT(s->prompts.texts(), QStringList{text}, Timeout);
        QVERIFY(s->settle());
        QCOMPARE(s->manager.status(id), int(StatusUnknown));
        waitOutRetries();
        QCOMPARE(standIn.requests("login").size(), 1);
        QVERIFY(!events.contains("loggedIn"));
        QVERIFY(s->home.logLines().last().endsWith(text));
    }

    // The user logs in again while the refusal is still shown: the old command may go meanwhile.
    void loginAgainWhileTheRefusalIsShown()
    {
        s->prompts.whileOpen = [this] {
            s->prompts.whileOpen = nullptr;
            s->manager.login("alice", "secret");
            QTest::qWait(300);
        };
        s->manager.login("alice", "wrong");
        QVERIFY(waitFor("loggedIn"));
        QVERIFY(s->settle());
        QCOMPARE(s->prompts.texts(), QStringList{"Invalid user name or password"});
        QCOMPARE(standIn.requests("login").size(), 2);
    }

    void networkFailureIsRetried()
    {
        standIn.addFault({{"kind", "login"}, {"action", "drop"}, {"times", 2}});
        QVERIFY(s->logIn());
        QCOMPARE(standIn.requests("login").size(), 3);
        QCOMPARE(s->prompts.calls.size(), 2);
        QVERIFY(s->prompts.texts().first().startsWith("Transfer Perform failed(1): "));
        QVERIFY(logView.contains("Reconnecting in 10 seconds."));
    }

    void loginAbortsAStartupStillRetrying()
    {
        standIn.addFault({{"kind", "startup"}, {"action", "drop"}, {"times", 0}});
        s->manager.startEngine();
        QTRY_VERIFY_WITH_TIMEOUT(standIn.requests("startup").size() >= 2, Timeout);
        QVERIFY(logView.contains("Reconnecting to 127.0.0.1"));
        QVERIFY(s->home.logLines().filter("#Reconnecting to web server...").size() >= 1);
        QCOMPARE(s->manager.registry().size(), 1);
        const int startupId = s->manager.registry().first()->id();
        s->manager.login("alice", "secret");
        QCOMPARE(s->manager.status(startupId), int(StatusUnknown));
        QVERIFY(waitFor("loggedIn"));
        const int startups = standIn.requests("startup").size();
        waitOutRetries();
        QVERIFY(standIn.requests("startup").size() <= startups + 1);
        QVERIFY(!events.contains("engineStarted"));
        QVERIFY(s->prompts.calls.isEmpty());
        QVERIFY(s->settle());
    }

    void startupAnswerWithoutServerKeepsTheOldOne()
    {
        DGlobals::setFtpHost("kept.invalid");
        DGlobals::setFtpPort("21");
        standIn.addFault({{"kind", "startup"}, {"action", "refuse"}, {"text", "Busy"}});
        s->manager.startEngine();
        // A startup request counts as answered whatever the service said.
        QVERIFY(waitFor("engineStarted"));
        QCOMPARE(DGlobals::ftpHost() + ":" + DGlobals::ftpPort(),
                 QStringLiteral("kept.invalid:21"));
    }
};

QTEST_GUILESS_MAIN(TestRequests)
#include "tst_requests.moc"
