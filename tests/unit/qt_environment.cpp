// Added to every Qt test binary: one application for the whole binary, on
// the offscreen platform unless QT_QPA_PLATFORM names another.
//
// Under the race detector, Qt's own memory calls are not watched: Qt is not
// built for it, and its painting runs fills on a thread pool whose locking
// the detector cannot see, so it would report Qt's inner workings. Accesses
// made by our code (built with the detector) are still checked.
#include <gtest/gtest.h>

#include <QApplication>

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
    }
    void TearDown() override { delete app_; }

private:
    int argc_ = 1;
    char name_[16] = "qt_test";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENLO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUENLO_TSAN 1
#endif

#if defined(QUENLO_TSAN)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}
#endif
