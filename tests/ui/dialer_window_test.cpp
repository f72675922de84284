// The dialer's main window over the dial engine, headless: the status and
// the buttons follow the engine; commands given while the engine is busy
// (a login script, the terminal, the password prompt) reach it as requests;
// the properties round trip through the settings store; and every way out
// lets the interface go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <fstream>
#include <sstream>

#include "client/common/ipdef.h"
#include "client/common/machine.h"
#include "driver/net/net_pkt.h"
#include "dialer/app/dialer1.h"
#include "dialer/app/endsignals.h"
#include "dialer/app/filechooser.h"
#include "dialer/app/modemconfig.h"
#include "tests/ui/dialer_fakes.h"
#include "winsock/extensions.h"

namespace {

using namespace dialer_ui_test;

// Runs `action` once, on the window thread, as soon as `condition` holds;
// it keeps looking while nested loops (a script, a modal dialog) run.
class When {
public:
    When(std::function<bool()> condition, std::function<void()> action)
        : condition_(std::move(condition)), action_(std::move(action)) {
        // The timer fires in whatever event loop this thread is running, and the lambda holds
        // `this`, so a When has to stay in scope until its action has run. timer_ goes with the
        // object and takes the connection along.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (done_ || !condition_()) return;
            // Marked done and stopped first, because the action may open a nested loop in which
            // the timer would fire again. Done() is therefore already true while the action runs.
            done_ = true;
            timer_.stop();
            action_();
        });
        timer_.start(5);
    }
    bool Done() const { return done_; }

private:
    std::function<bool()> condition_;
    std::function<void()> action_;
    QTimer timer_;
    bool done_ = false;
};

// Under Xvfb a look at a window can be taken (kept outside the sources).
void Shot(QWidget* w, const char* name) {
    const char* shots = std::getenv("QUENLO_SHOT_DIR");
    if (!shots) return;
    w->show();
    if (!QTest::qWaitForWindowExposed(w)) return;
    w->grab().save(QString(shots) + "/" + name + ".png");
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class DialerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NET_PKT::INIT_PACKETS());
        machine::SET_PARAMS({"-test"});
        // A dialer interface 1 in the current profile.
        ASSERT_EQ(wsock32::SetDialerSettings(1, "alice", "s3cret", "555", 1, 0, 1, doNoAutoLogin, 0), 0);
        // Login option 0 runs neither the terminal, which is 1, nor a script, which is 2.
        wsock32::set_interfacesetting_i(1, "loginoption", 0);
    }
    void TearDown() override {
        // The window goes before the packets are given up, because destroying it still takes the
        // interface down and frees it. This also covers a test that stopped early at a failed
        // ASSERT.
        window_.reset();
        machine::SET_PARAMS({});
        NET_PKT::DONE_PACKETS();
    }

    void Open() {
        // FormCreate below reads the command line and claims an interface, so a test sets its
        // parameters, slots and stored settings before it calls Open().
        window_ = std::make_unique<TDialerWindow>(
            TDialerParts{stack_, WinsockWindowExports(), line_, links_, SystemClock()});
        window_->SetUseTray(false);
        window_->OnQuit = [this] { ++quits_; };
        // The forms are lent, not handed over: they are members of the fixture declared before
        // window_, so they outlive it.
        window_->SetForms(&password_, &settings_, &profile_, &script_);
        ASSERT_TRUE(window_->FormCreate());
    }
    void Script(const std::string& text) {
        const std::string path = home_.path + "/login test.cmd";
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // script is on disk before any dial. The blank in the file's name checks that the path is
        // kept in one piece.
        std::ofstream(path) << text;
        wsock32::set_interfacesetting_i(1, "loginoption", 2);
        // Here the value comes first, then the interface and the key, unlike the integer call
        // above.
        wsock32::set_interfacesetting_s(ShortString(path), 1, "login-script");
    }
    TMyDialer& Engine() { return *window_->dialer; }
    // The pointer is tested first, since a closed window has no engine. The state alone isn't
    // enough: it can already be reached while the engine is still inside the command that led to
    // it.
    bool Idle(std::uint8_t state) { return window_->dialer && Engine().state == state && !Engine().Busy(); }
    // Done ran: the interface went down and was freed.
    bool Released() {
        std::lock_guard<std::mutex> g(stack_.mu);
        const auto& w = stack_.state_writes;
        // Looks at the last two writes only: (1,6), (1,2), (1,0) passes and (1,6), (1,0) does not.
        // The size is tested first because w.size() - 2 would wrap round for a shorter list. mu is
        // held here, so State() can't be called.
        return w.size() >= 2 && w[w.size() - 2] == std::make_pair(1, 2) && w.back() == std::make_pair(1, 0);
    }

    // Members are built in this order and destroyed in reverse. home_ is first so that the
    // settings folder is in place before stack_ asks for the store, and window_ comes after all
    // the objects it refers to.
    TempHome home_;
    FakeStack stack_;
    FakeLine line_;
    FakeLinks links_;
    TPasswordDialog password_;
    TDialerSettings settings_;
    TNewProfile profile_;
    TScriptWindow script_;
    std::unique_ptr<TDialerWindow> window_;
    int quits_ = 0;
};

TEST_F(DialerWindowTest, StatusAndButtonsFollowTheEngine) {
    Open();
    EXPECT_EQ(stack_.State(1), 6);  // dial option 0 arms dial on demand
    EXPECT_EQ(window_->RedialButton->text(), "&Dial");
    EXPECT_FALSE(window_->DisconnectButton->isEnabled());
    EXPECT_FALSE(window_->Bye1->isEnabled());

    // The line reports csConnected as soon as it is dialled, yet the checks below still find the
    // dialling state, because the test dispatches no events before WaitFor.
    line_.connect_at_once = true;
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    EXPECT_EQ(Engine().state.load(), dsDialling);
    EXPECT_EQ(window_->RedialButton->text(), "&Redial");
    EXPECT_TRUE(window_->DisconnectButton->isEnabled());
    EXPECT_TRUE(window_->Bye1->isEnabled());
    EXPECT_EQ(window_->Line1->text(), "PPP connection to 555");
    EXPECT_EQ(window_->Line2->text(), "Test modem line");
    EXPECT_EQ(window_->StatusLabel1->text(), "dialling - attempt 1");
    EXPECT_EQ(window_->ProgressBar1->value(), 2);
    EXPECT_EQ(window_->tray_tip.str(), "Quenlo Dialer - dialing");

    ASSERT_TRUE(WaitFor([&] { return Idle(dsOnline); }));
    EXPECT_EQ(window_->StatusLabel1->text(), "Online.");
    EXPECT_EQ(window_->ProgressBar1->value(), 10);
    EXPECT_EQ(stack_.State(1), 1);
    EXPECT_TRUE(WaitFor([&] { return window_->Label1->text() == "00:00:00"; }));
    Shot(window_.get(), "linkup-main");

    QTest::mouseClick(window_->DisconnectButton, Qt::LeftButton);
    // Checked without waiting: with the engine idle, the disconnect is finished when the click
    // returns. While a script runs it is only a request.
    EXPECT_TRUE(Idle(dsOffline));
    EXPECT_EQ(window_->RedialButton->text(), "&Dial");
    EXPECT_FALSE(window_->DisconnectButton->isEnabled());
    EXPECT_FALSE(window_->Bye1->isEnabled());
    EXPECT_EQ(window_->ProgressBar1->value(), 0);
    EXPECT_EQ(window_->StatusLabel1->text(), "disconnected.");
    // 2 means down but still held by this dialer; 0 would mean that it was let go.
    EXPECT_EQ(stack_.State(1), 2);
    EXPECT_EQ(line_.hangups, 1);
}

TEST_F(DialerWindowTest, SessionTimeAndTrayTipFollowTheOnlineSeconds) {
    Open();
    // Setting the count and calling the handler stands in for a real session. 90 seconds are 1
    // minute and 30 seconds, so the text is 00:01:30.
    Engine().online_seconds = 90;
    window_->Timer1Timer();
    EXPECT_EQ(window_->Label1->text(), "00:01:30");
    EXPECT_EQ(window_->tray_tip.str(), "Quenlo Dialer (00:01:30)");
}

TEST_F(DialerWindowTest, ScripterWindowFollowsItsMenuItem) {
    Open();
    window_->ShowScripterWindow->trigger();
    EXPECT_TRUE(window_->ShowScripterWindow->isChecked());
    EXPECT_TRUE(script_.isVisible());
    script_.close();  // the close box hides it and clears the check mark
    EXPECT_FALSE(script_.isVisible());
    EXPECT_FALSE(window_->ShowScripterWindow->isChecked());
}

TEST_F(DialerWindowTest, SessionTimeText) {
    EXPECT_EQ(SessionTimeText(0), "00:00:00");
    EXPECT_EQ(SessionTimeText(90), "00:01:30");
    // 10800 + 59 seconds show as 03:00:59. Hours are padded to two digits but not wrapped at 24:
    // the 100 hours in the next line keep all three digits.
    EXPECT_EQ(SessionTimeText(3 * 3600 + 59), "03:00:59");
    EXPECT_EQ(SessionTimeText(100 * 3600), "100:00:00");
}

TEST_F(DialerWindowTest, DisconnectInTheMiddleOfAScript) {
    // This test never lets the peer send "ogin:", so the script is still waiting when the
    // disconnect comes.
    Script("input 60 ogin:\n");
    Open();
    // The button, then the tray menu's Bye.
    const struct {
        const char* how;
        std::function<void(TDialerWindow&)> disconnect;
    } rows[] = {
        {"Disconnect button", [](TDialerWindow& w) { QTest::mouseClick(w.DisconnectButton, Qt::LeftButton); }},
        {"tray menu Bye", [](TDialerWindow& w) { w.Bye1->trigger(); }},
    };
    for (const auto& r : rows) {
        // Both rows use one window and one line, so the counts are compared with those at the
        // row's start.
        const int hangups = line_.hangups;
        const int made = links_.counts.ppp_made;
        Boxes boxes;
        line_.connect_at_once = true;
        // Waiting for both the script window and Busy() makes the click land inside the script,
        // where it can only be recorded and acted on later.
        When click([&] { return script_.isVisible() && Engine().Busy(); }, [&] { r.disconnect(*window_); });
        // A nested loop can hold WaitFor past its limit, so the whole time is measured from before
        // the click.
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return click.Done() && Idle(dsOffline); })) << r.how;
        EXPECT_LT(t.elapsed(), 30000) << r.how;
        EXPECT_TRUE(boxes.Saw("Dialer scripting failed.\r\nScript cancelled by user.")) << r.how;
        EXPECT_EQ(stack_.State(1), 2) << r.how;
        EXPECT_EQ(line_.hangups, hangups + 1) << r.how;
        EXPECT_EQ(links_.counts.ppp_made, made) << r.how;
        EXPECT_EQ(links_.counts.ppp_starts, 0) << r.how;  // no PPP after the hang-up
        EXPECT_FALSE(window_->Closed()) << r.how;
        EXPECT_EQ(window_->RedialButton->text(), "&Dial") << r.how;
        EXPECT_FALSE(script_.isVisible()) << r.how;
    }
}

TEST_F(DialerWindowTest, CloseInTheMiddleOfAScript) {
    Script("input 60 ogin:\n");
    // Each way of closing: the button, the tray menu, the close message.
    const struct {
        const char* how;
        std::function<void(TDialerWindow&)> close;
    } rows[] = {
        {"Close button", [](TDialerWindow& w) { QTest::mouseClick(w.CloseButton, Qt::LeftButton); }},
        {"tray menu Close", [](TDialerWindow& w) { w.Close1->trigger(); }},
        {"close message", [](TDialerWindow& w) { w.PostMessage(WM_DIALER_CLOSE); }},
    };
    for (const auto& r : rows) {
        quits_ = 0;
        const int hangups = line_.hangups;
        Open();
        Boxes boxes;
        line_.connect_at_once = true;
        When click([&] { return script_.isVisible() && Engine().Busy(); }, [&] { r.close(*window_); });
        QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return window_->Closed(); })) << r.how;
        EXPECT_EQ(quits_, 1) << r.how;
        EXPECT_TRUE(Released()) << r.how;
        EXPECT_EQ(stack_.State(1), 0) << r.how;
        EXPECT_EQ(line_.hangups, hangups + 1) << r.how;
        // Once closed, the window has no engine, so Engine() must not be called after this point.
        EXPECT_EQ(window_->dialer, nullptr) << r.how;
        // Open() would build the next window before its assignment destroys the old one. Letting
        // the old one go here keeps two windows from sharing the same forms and line.
        window_.reset();
    }
}

TEST_F(DialerWindowTest, CloseDuringThePasswordPrompt) {
    // With no stored password the engine has to ask for it, which opens the modal prompt.
    ASSERT_EQ(wsock32::SetDialerSettings(1, "alice", "", "555", 0, 0, 1, doNoAutoLogin, 0), 0);
    Open();
    When click([&] { return password_.isVisible(); },
               [&] { QTest::mouseClick(window_->CloseButton, Qt::LeftButton); });
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    // Needs no wait: the click on Redial returns only after the prompt has closed, and it was this
    // action that closed it.
    EXPECT_TRUE(click.Done());
    EXPECT_FALSE(password_.isVisible());
    ASSERT_TRUE(WaitFor([&] { return window_->Closed(); }));
    EXPECT_EQ(quits_, 1);
    EXPECT_TRUE(Released());
    EXPECT_TRUE(password_.PPPPassword->text().isEmpty());
}

TEST_F(DialerWindowTest, DisconnectDuringTheTerminalWhichTakesKeysOnlyFromTheScriptWindow) {
    wsock32::set_interfacesetting_i(1, "loginoption", 1);
    Open();
    Boxes boxes;
    window_->show();
    line_.connect_at_once = true;
    When type([&] { return script_.isVisible() && Engine().Busy(); },
              [&] {
                  // x, y and q go to the main window and its check box, a and b to the script
                  // window. The line must have been sent exactly "ab", so a key taken from the
                  // wrong place shows up.
                  QTest::keyClicks(window_.get(), "xy");
                  QTest::keyClicks(window_->Logging, "q");
                  QTest::keyClicks(script_.Display, "ab");
              });
    // Holds only after both keys have come out on the line, so the disconnect follows the typing
    // however the two timers interleave.
    When click([&] { return line_.Sent().find("ab") != std::string::npos; },
               [&] {
                   Shot(&script_, "linkup-scripter");
                   QTest::mouseClick(window_->DisconnectButton, Qt::LeftButton);
               });
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return click.Done() && Idle(dsOffline); }));
    EXPECT_EQ(line_.Sent(), "ab");
    EXPECT_EQ(stack_.State(1), 2);
    // Unlike in the script case a session was made here, but it is dropped without being started.
    EXPECT_EQ(links_.counts.ppp_made, 1);
    EXPECT_EQ(links_.counts.ppp_starts, 0);
    EXPECT_FALSE(window_->Closed());
}

TEST_F(DialerWindowTest, ScriptQuitEndsTheProgramAndReleasesTheInterface) {
    // quit ends the program as well as the login, while exit in the next test fails the login
    // only, though both give the same message text.
    Script("quit\n");
    Open();
    Boxes boxes;
    line_.connect_at_once = true;
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return window_->Closed(); }));
    EXPECT_TRUE(boxes.Saw("Dialer scripting failed.\r\nScript called program quit."));
    EXPECT_EQ(quits_, 1);
    EXPECT_TRUE(Released());
}

TEST_F(DialerWindowTest, ScriptExitFailsTheLoginButTheProgramRuns) {
    Script("exit\n");
    Open();
    Boxes boxes;
    line_.connect_at_once = true;
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Idle(dsOffline); }));
    EXPECT_TRUE(boxes.Saw("Dialer scripting failed.\r\nScript called program quit."));
    EXPECT_FALSE(window_->Closed());
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(stack_.State(1), 2);
    EXPECT_EQ(line_.hangups, 1);
}

TEST_F(DialerWindowTest, SigtermDuringAScriptEndsTheProgramAndReleasesTheInterface) {
    Script("input 60 ogin:\n");
    Open();
    Boxes boxes;
    // Stops the test if the handler isn't in place, since a raised SIGTERM would then end the
    // whole test program by default.
    ASSERT_TRUE(endsignals::Catch(window_.get(), [this] { window_->PostMessage(WM_DIALER_CLOSE); }));
    line_.connect_at_once = true;
    When term([&] { return script_.isVisible() && Engine().Busy(); }, [] { std::raise(SIGTERM); });
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return window_->Closed(); }));
    // Released while window_ still exists, because the handler's callback goes through it.
    endsignals::Release();
    EXPECT_TRUE(term.Done());
    EXPECT_EQ(quits_, 1);
    EXPECT_TRUE(Released());
}

// A failed dial's error box holds the engine busy: a SIGTERM meanwhile must
// not wait for a user to answer it.
TEST_F(DialerWindowTest, SigtermWhileAFailedDialsErrorBoxIsOpen) {
    Open();  // one attempt only, no redial
    ASSERT_TRUE(endsignals::Catch(window_.get(), [this] { window_->PostMessage(WM_DIALER_CLOSE); }));
    // No Boxes is set up in this test, so the real QMessageBox opens and can be found as the
    // active modal widget.
    When term([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
              [] { std::raise(SIGTERM); });
    // Should the box stay, answer it after a while, so the case fails
    // instead of waiting for ever.
    QElapsedTimer since;
    // isValid() is false until since.start() below, so the fallback can't fire on a clock that
    // isn't running. The 3000 ms leave the signal time to close the box first.
    When answer([&] { return term.Done() && since.isValid() && since.elapsed() > 3000; },
                [] {
                    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(0);
                });
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    // The line was left at csDialling because connect_at_once is false; the busy state makes the
    // only attempt fail.
    line_.call = csBusy;
    since.start();
    ASSERT_TRUE(WaitFor([&] { return window_->Closed(); }));
    endsignals::Release();
    EXPECT_TRUE(term.Done());
    EXPECT_FALSE(answer.Done()) << "the box waited for an answer";
    EXPECT_EQ(quits_, 1);
    EXPECT_TRUE(Released());
}

TEST_F(DialerWindowTest, CloseBoxOnlyHidesTheWindow) {
    Open();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // close() is what the window's close box does, and it only hides; CloseButton ends the
    // program.
    window_->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window_->Closed());
    EXPECT_TRUE(window_->dialer != nullptr);
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(stack_.State(1), 6);
    // Destroying the window is an exit path too.
    window_.reset();
    EXPECT_TRUE(Released());
}

TEST_F(DialerWindowTest, ProfileChangeDuringAScriptWaitsForIt) {
    ASSERT_EQ(wsock32::save_profile("Second"), 0);
    Script("input 60 ogin:\n");
    Open();
    ASSERT_EQ(window_->ProfileSelector->count(), 2);
    Boxes boxes;
    line_.connect_at_once = true;
    When change([&] { return script_.isVisible() && Engine().Busy(); },
                [&] {
                    // Setting the index from code stands for the user's choice. The handler is
                    // then called directly, so the test doesn't depend on the signal it is
                    // connected to.
                    window_->ProfileSelector->setCurrentIndex(window_->ProfileSelector->findText("Second"));
                    window_->ProfileSelectorChange();
                    // Only recorded: the profile is still the old one.
                    ShortString current;
                    wsock32::get_profilename(&current, 0, 0);
                    EXPECT_EQ(current.str(), "Default");
                });
    QTest::mouseClick(window_->RedialButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] {
        ShortString current;
        wsock32::get_profilename(&current, 0, 0);
        return change.Done() && current.str() == "Second" && Idle(dsOffline);
    }));
    EXPECT_TRUE(boxes.Saw("Dialer scripting failed.\r\nScript cancelled by user."));
    // Done and Init again: the interface was let go and claimed anew.
    EXPECT_EQ(stack_.State(1), 6);
}

TEST_F(DialerWindowTest, CommandLineProfileAndInterface) {
    ASSERT_EQ(wsock32::save_profile("My Office"), 0);
    // Slots 1 and 2 stay free, so claiming interface 3 shows that the number was followed and not
    // the first free slot taken.
    stack_.ifaces.resize(3);
    // The tilde stands for a blank, so My~Office finds the profile "My Office".
    machine::SET_PARAMS({"3", "-profile=My~Office"});
    Open();
    ShortString current;
    wsock32::get_profilename(&current, 0, 0);
    EXPECT_EQ(current.str(), "My Office");
    EXPECT_EQ(window_->ProfileSelector->currentText(), "My Office");
    EXPECT_EQ(window_->command_line_interface, 3);
    EXPECT_EQ(Engine().interface_number, 3);
    EXPECT_EQ(stack_.State(3), 6);
    EXPECT_EQ(stack_.State(1), 0);
}

TEST_F(DialerWindowTest, UnknownProfileOrTakenInterfaceEndsTheStart) {
    const struct {
        std::vector<std::string> params;
        const char* message;
    } rows[] = {
        {{"-profile=Nowhere"}, "The profile \"Nowhere\" either does not exist or does not use a dialer interface."},
        {{"1"}, "The requested dialer interface is not available."},
        {{}, "There are no free dialer interfaces."},
    };
    // With the only slot taken, each row could fail on the interface. The first still reports the
    // profile, so that is checked earlier.
    stack_.ifaces[0].state = 1;  // another dialer holds it
    for (const auto& r : rows) {
        Boxes boxes;
        // -none names neither a profile nor an interface, so the dialer looks for a free one and
        // finds none.
        machine::SET_PARAMS(r.params.empty() ? std::vector<std::string>{"-none"} : r.params);
        // Built by hand because Open() asserts that FormCreate succeeds.
        TDialerWindow w(TDialerParts{stack_, WinsockWindowExports(), line_, links_, SystemClock()});
        w.SetUseTray(false);
        EXPECT_FALSE(w.FormCreate()) << r.message;
        ASSERT_EQ(boxes.seen.size(), 1u) << r.message;
        EXPECT_EQ(boxes.seen[0].text, r.message);
        EXPECT_EQ(boxes.seen[0].caption, "Quenlo Winsock Dialer");
    }
    EXPECT_EQ(stack_.State(1), 1);  // the other dialer's interface was not touched
}

// The properties dialog as the user fills it, then OK.
struct Typed {
    bool save_password;
    const char* mtu;
};

TEST_F(DialerWindowTest, PropertiesRoundTripThroughTheStore) {
    Open();
    // Properties1Click below runs the dialog and returns when it is closed, so the form is filled
    // from this timer while that call is waiting.
    When fill([&] { return settings_.isVisible(); },
              [&] {
                  settings_.Username->setText("bob");
                  settings_.Password->setText("pa55");
                  settings_.SavePassword->setChecked(true);
                  settings_.PhoneNumber->setText("111%2;222");
                  settings_.AutoRedial->setChecked(true);
                  settings_.MaxRedials->setText("5");
                  settings_.DialOptions->setCurrentIndex(3);
                  settings_.SessTimeout->setText("7");
                  settings_.UnloadTimeout->setText("30");
                  settings_.ShowDialerOnLogin->setChecked(true);
                  settings_.SLIP_PPP->setCurrentIndex(1);
                  settings_.CSLIP->setChecked(true);
                  settings_.LoginOption->setCurrentIndex(2);
                  settings_.IPAddress->setText("192.0.2.7");
                  settings_.MTUSetting->setText("576");
                  settings_.IPv6Enabled->setChecked(true);
                  // The list separated by blanks becomes numbered entries: two addresses fill 1
                  // and 2, and entry 3 reads 0.
                  settings_.DNSList->setText("198.51.100.1 198.51.100.2");
                  settings_.DomainList->setText("example.test");
                  settings_.PageControl1->setCurrentIndex(2);
                  Shot(&settings_, "linkup-settings");
                  QTest::mouseClick(settings_.OkButton, Qt::LeftButton);
              });
    window_->Properties1Click();
    ASSERT_TRUE(fill.Done());

    ShortString user, password, phones;
    std::uint8_t save = 0, redial = 0, option = 0;
    int max_redials = 0, timeout = 0;
    wsock32::GetDialerSettings(1, &user, 255, &password, 255, &phones, 255, &save, &redial, &max_redials, &option,
                               &timeout);
    EXPECT_EQ(user.str(), "bob");
    EXPECT_EQ(password.str(), "pa55");
    EXPECT_EQ(phones.str(), "111%2;222");
    EXPECT_EQ(save, 1);
    EXPECT_EQ(redial, 1);
    EXPECT_EQ(max_redials, 5);
    EXPECT_EQ(option, 3);
    EXPECT_EQ(timeout, 7);
    // The MTU and the address go to the stack's interface settings, which are the fake's own
    // fields, and not to the store.
    EXPECT_EQ(stack_.mtu, 576);
    EXPECT_EQ(stack_.address, ipdef::STR_IP("192.0.2.7"));
    EXPECT_EQ(wsock32::get_interfacesetting_i(1, "slip_ppp"), 1);
    EXPECT_EQ(wsock32::get_interfacesetting_i(1, "cslip"), 1);
    EXPECT_EQ(wsock32::get_interfacesetting_i(1, "loginoption"), 2);
    EXPECT_EQ(wsock32::get_interfacesetting_i(1, "ipv6_enabled"), 1);
    EXPECT_EQ(wsock32::get_interfacesetting_i(1, "show-dialer"), 1);
    EXPECT_EQ(wsock32::get_interfacesetting_i(1, "unload-timeout"), 30);
    EXPECT_EQ(wsock32::GetDNS(1), ipdef::STR_IP("198.51.100.1"));
    EXPECT_EQ(wsock32::GetDNS(2), ipdef::STR_IP("198.51.100.2"));
    EXPECT_EQ(wsock32::GetDNS(3), 0u);
    EXPECT_TRUE(window_->show_dialer);
    EXPECT_EQ(Engine().unload_timeout, 30);

    // Opened again, the dialog shows what was stored.
    When check([&] { return settings_.isVisible(); },
               [&] {
                   EXPECT_EQ(settings_.Username->text(), "bob");
                   EXPECT_EQ(settings_.Password->text(), "pa55");
                   EXPECT_EQ(settings_.PhoneNumber->text(), "111%2;222");
                   EXPECT_TRUE(settings_.AutoRedial->isChecked());
                   EXPECT_EQ(settings_.MaxRedials->text(), "5");
                   EXPECT_EQ(settings_.DialOptions->currentIndex(), 3);
                   EXPECT_EQ(settings_.SessTimeout->text(), "7");
                   EXPECT_EQ(settings_.UnloadTimeout->text(), "30");
                   EXPECT_TRUE(settings_.ShowDialerOnLogin->isChecked());
                   EXPECT_EQ(settings_.SLIP_PPP->currentIndex(), 1);
                   EXPECT_TRUE(settings_.CSLIP->isEnabled());
                   EXPECT_TRUE(settings_.CSLIP->isChecked());
                   EXPECT_EQ(settings_.LoginOption->currentIndex(), 2);
                   EXPECT_TRUE(settings_.Loginfilename->isEnabled());
                   EXPECT_EQ(settings_.IPAddress->text(), "192.0.2.7");
                   EXPECT_EQ(settings_.MTUSetting->text(), "576");
                   EXPECT_TRUE(settings_.IPv6Enabled->isChecked());
                   EXPECT_EQ(settings_.DNSList->text(), "198.51.100.1 198.51.100.2");
                   EXPECT_EQ(settings_.DomainList->text(), "example.test");
                   QTest::mouseClick(settings_.CancelButton, Qt::LeftButton);
               });
    window_->Properties1Click();
    EXPECT_TRUE(check.Done());
    // The password field is emptied once the dialog is closed.
    EXPECT_TRUE(settings_.Password->text().isEmpty());
}

TEST_F(DialerWindowTest, PasswordReachesTheStoreOnlyWithSavePassword) {
    Open();
    // Saving off comes first, so no file can hold the word from the other round. SetUp stored
    // another password with saving on, so the empty string expected here also shows that the old
    // one was removed.
    for (const bool save : {false, true}) {
        When fill([&] { return settings_.isVisible(); },
                  [&] {
                      settings_.Password->setText("topsecret9");
                      settings_.SavePassword->setChecked(save);
                      QTest::mouseClick(settings_.OkButton, Qt::LeftButton);
                  });
        window_->Properties1Click();
        ASSERT_TRUE(fill.Done());
        ShortString user, password, phones;
        wsock32::GetDialerSettings(1, &user, 255, &password, 255, &phones, 255, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
        EXPECT_EQ(password.str(), save ? "topsecret9" : "") << "save " << save;
        bool in_a_file = false;
        // Searches every regular file under the folder, so a copy outside the settings is found
        // too. The round with saving on must find it, which shows that the search works.
        for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path))
            if (e.is_regular_file() && ReadAll(e.path()).find("topsecret9") != std::string::npos) in_a_file = true;
        EXPECT_EQ(in_a_file, save) << "save " << save;
    }
}

TEST_F(DialerWindowTest, MtuBelowSixtyEightNeverReachesTheStack) {
    Open();
    Boxes boxes;
    When fill([&] { return settings_.isVisible(); },
              [&] {
                  settings_.MTUSetting->setText("0");
                  QTest::mouseClick(settings_.OkButton, Qt::LeftButton);
                  EXPECT_TRUE(settings_.isVisible());  // refused: the dialog stays
                  settings_.MTUSetting->setText("67");
                  QTest::mouseClick(settings_.OkButton, Qt::LeftButton);
                  EXPECT_TRUE(settings_.isVisible());
                  QTest::mouseClick(settings_.CancelButton, Qt::LeftButton);
              });
    window_->Properties1Click();
    ASSERT_TRUE(fill.Done());
    EXPECT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(stack_.settings_writes, 0);
    EXPECT_EQ(stack_.mtu, 1500);
}

TEST_F(DialerWindowTest, EditScriptStartsTheEditorWithTheNameAsOneArgument) {
    Open();
    // Blanks, $( ), backquotes, ; and & all mean something to a shell. If the name went through
    // one, a file pwned or pwned2 could appear, or the name would be split.
    const std::string name = home_.path + "/my script $(touch pwned); `touch pwned2` & x.cmd";
    window_->editor_program = QUENLO_ARGV_DUMP;
    TFileChooser::SetHook([&](TFileChooser& c) {
        EXPECT_EQ(c.kind(), TFileChooser::Kind::kOpen);
        c.FileName = name;
        return true;
    });
    window_->EditScript1Click();
    TFileChooser::SetHook({});
    // The editor stand-in writes its further arguments into the file its first names.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(name); }));
    EXPECT_EQ(ReadAll(name).rfind("--fds", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(home_.path + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST_F(DialerWindowTest, LoggingStaysOnUnlessTheAnswerIsYes) {
    Open();
    Engine().logging = 1;
    window_->Logging->setChecked(true);
    {
        // The inner braces end this Boxes before the next is built; otherwise its destructor would
        // take the hook away from `yes`.
        Boxes no(msgbox::kAnswerNo);
        // The click unticks the box before the question is answered, so the answer No has to tick
        // it again.
        QTest::mouseClick(window_->Logging, Qt::LeftButton);
        EXPECT_TRUE(window_->Logging->isChecked());
        EXPECT_EQ(Engine().logging, 1);
        ASSERT_EQ(no.seen.size(), 1u);
        EXPECT_EQ(no.seen[0].text, "Are your sure you wish to disable logging?");
    }
    Boxes yes(msgbox::kAnswerYes);
    QTest::mouseClick(window_->Logging, Qt::LeftButton);
    EXPECT_FALSE(window_->Logging->isChecked());
    EXPECT_EQ(Engine().logging, 0);
}

}  // namespace

namespace {

// The modem dialog stand-in: cancels, or changes the speed.
class FakeModemLine : public TModemConfigLine {
public:
    bool change = false;
    int opens = 0, closes = 0, dialogs = 0;
    std::vector<std::uint8_t> shown;
    bool Open(std::int32_t) override { return ++opens, true; }
    bool GetDevConfig(std::vector<std::uint8_t>& blob) override {
        blob.assign({'b', '=', '1'});
        return true;
    }
    bool ConfigDialog(std::uint32_t, std::vector<std::uint8_t>& blob) override {
        ++dialogs;
        shown = blob;
        // With change false it behaves like a cancelled dialog: the blob is left alone and false
        // comes back.
        if (change) blob.assign({'b', '=', '2'});
        return change;
    }
    void Close() override { ++closes; }
};

std::string Stored(int n) {
    std::vector<std::uint8_t> blob(kModemBlobSize);
    // Goes in as the room in the buffer and comes back as the stored length, so "b=1" gives 3 and
    // only those bytes become the string.
    int size = kModemBlobSize;
    if (!wsock32::GetModemProperties(n, blob.data(), &size)) return "<none>";
    return std::string(blob.begin(), blob.begin() + size);
}

TEST(ModemConfig, FirstRunStoresTheModemsConfigurationEvenWhenCancelled) {
    TempHome home;
    FakeStack stack;
    FakeModemLine line;
    // change is false, so the dialog is cancelled, yet the line's own "b=1" is stored and the line
    // is closed once.
    RunModemConfig(stack, line, 1, 0);
    EXPECT_EQ(Stored(1), "b=1");
    EXPECT_EQ(line.dialogs, 1);
    EXPECT_EQ(line.closes, 1);
    // Later runs edit the stored one; a change is stored.
    line.change = true;
    RunModemConfig(stack, line, 1, 0);
    EXPECT_EQ(std::string(line.shown.begin(), line.shown.end()), "b=1");
    EXPECT_EQ(Stored(1), "b=2");
}

TEST(ModemConfig, NotADialerInterfaceDoesNothing) {
    TempHome home;
    FakeStack stack;
    // Kind 1 is not a dialer interface, and 7 lies outside the one slot, so GetInterfaceInfo gives
    // -1 for it. Both are turned away before the line is opened.
    stack.ifaces[0].kind = 1;
    FakeModemLine line;
    RunModemConfig(stack, line, 1, 0);
    RunModemConfig(stack, line, 7, 0);
    EXPECT_EQ(line.opens, 0);
    EXPECT_EQ(Stored(1), "<none>");
}

}  // namespace
