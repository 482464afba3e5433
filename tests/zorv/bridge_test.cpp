// The bridge as a Mac of either architecture sees it: BOOL's layout and its
// place in the signature check, the main queue as the exported object it is,
// and the display calls that take the four-byte truth value.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "macsim/driver.hpp"
#include "zorv/bridge/bridge.hpp"

namespace {

namespace abi = objc::abi;
namespace encoding = objc::type_encoding;

template <class Layout>
std::string boolean_signature() {
  using B = typename Layout::boolean;
  return encoding::normalise(objc::signature_of<B, B>());
}

// The signature of -(BOOL)x:(BOOL)b as each layout writes it, and the check
// matching a call only with the layout it was registered with.
TEST(BridgeBool, EachArchitectureEncodesBoolItsOwnWayAndTheCheckKeepsThemApart) {
  static_assert(sizeof(abi::Arm64::boolean) == 1 && sizeof(abi::X86_64::boolean) == 1);
  static_assert(std::is_signed_v<abi::X86_64::boolean>, "x86-64's BOOL holds any byte");
  const std::string arm = boolean_signature<abi::Arm64>();
  const std::string intel = boolean_signature<abi::X86_64>();
  EXPECT_EQ(arm, "B@:B");
  EXPECT_EQ(intel, "c@:c");
  EXPECT_TRUE(encoding::signatures_match(arm.c_str(), arm.c_str()));
  EXPECT_TRUE(encoding::signatures_match(intel.c_str(), intel.c_str()));
  EXPECT_FALSE(encoding::signatures_match(arm.c_str(), intel.c_str()));
  EXPECT_FALSE(encoding::signatures_match(intel.c_str(), arm.c_str()));
  // Registered with frame offsets, as the system's runtime hands them back.
  EXPECT_TRUE(encoding::signatures_match("c20@0:8c16", intel.c_str()));
  EXPECT_TRUE(encoding::signatures_match("B20@0:8B16", arm.c_str()));
  EXPECT_FALSE(encoding::signatures_match("c20@0:8c16", arm.c_str()));
}

// An encoding is bare when normalising gives it back: letters of a struct's
// name are no qualifiers, and only offsets, qualifiers and class names go.
TEST(BridgeEncoding, BareEncodingsAreKnownAsSuchAndOthersNormaliseToBareOnes) {
  for (const char* bare : {"", "v@:q", "{CGRect={CGPoint=dd}{CGSize=dd}}@:", "v@:{_NSRange=QQ}^v@?", "^^r*@:"}) {
    EXPECT_TRUE(encoding::is_bare(bare)) << bare;
    EXPECT_EQ(encoding::normalise(bare), bare);
  }
  const std::pair<const char*, const char*> decorated[] = {
      {"v24@0:8q16", "v@:q"}, {"v@:@\"NSString\"", "v@:@"}, {"v@:^r*", "v@:^*"},
      {"Vv@:", "v@:"},        {"v@-8:0", "v@:"},              {"rn{CGSize=dd}16@0:8", "{CGSize=dd}@:"},
  };
  for (const auto& [raw, normal] : decorated) {
    EXPECT_FALSE(encoding::is_bare(raw)) << raw;
    EXPECT_EQ(encoding::normalise(raw), normal) << raw;
  }
}

// A call matches a registration token by token, in place for bare encodings and
// after normalising for decorated ones, with the same verdicts either way.
TEST(BridgeEncoding, CallsMatchBareAndDecoratedRegistrationsAlike) {
  const char* rect = "{CGRect={CGPoint=dd}{CGSize=dd}}";
  for (const std::string& implemented : {std::string("v@:@"), std::string("v24@0:8@16")}) {
    EXPECT_TRUE(encoding::signatures_match(implemented.c_str(), "v@:~"));   // nil fits an object
    EXPECT_TRUE(encoding::signatures_match(implemented.c_str(), "v@:#"));   // a class is an object
    EXPECT_FALSE(encoding::signatures_match(implemented.c_str(), "v@:q"));
    EXPECT_FALSE(encoding::signatures_match(implemented.c_str(), "v@:@q"));
    EXPECT_FALSE(encoding::signatures_match(implemented.c_str(), "v@:"));
  }
  for (const std::string& implemented : {std::string(rect) + "@:", std::string(rect) + "16@0:8"}) {
    EXPECT_TRUE(encoding::signatures_match(implemented.c_str(), (std::string(rect) + "@:").c_str()));
    EXPECT_FALSE(encoding::signatures_match(implemented.c_str(), "v@:"));  // a struct result is never ignored
  }
  EXPECT_TRUE(encoding::signatures_match("q@:", "v@:"));  // a scalar one may be
  EXPECT_TRUE(encoding::signatures_match("v@:^r*", "v@:^*"));
  EXPECT_TRUE(encoding::signatures_match("v@:^{Opaque=i}", "v@:^v"));
  EXPECT_TRUE(encoding::signatures_match("", "v@:q"));  // nothing registered to compare
}

TEST(BridgeBool, BoolFollowsTheMachineBeingBuiltFor) {
#if defined(__x86_64__)
  EXPECT_TRUE((std::is_same_v<BOOL, signed char>));
  EXPECT_EQ(objc::encoding<BOOL>::value, "c");
#else
  EXPECT_TRUE((std::is_same_v<BOOL, bool>));
  EXPECT_EQ(objc::encoding<BOOL>::value, "B");
#endif
}

// A method taking and answering BOOL, registered from its C++ type: a send
// with BOOL reaches it and reads back any byte it answers; a send with the
// other layout's boolean stops.
class BridgeSend : public ::testing::Test {
 protected:
  void SetUp() override {
    macsim::driver::reset();
    static Class cls = [] {
      Class c = objc_allocateClassPair(objc::cls<"NSObject">(), "BridgeBoolHolder", 0);
      objc::add_method(c, "echo:", +[](id, SEL, BOOL b) -> BOOL { return b; });
      objc::add_method(c, "answerTwo", +[](id, SEL) -> BOOL { return static_cast<BOOL>(2); });
      objc_registerClassPair(c);
      return c;
    }();
    object_ = msg_send<id>(msg_send<id>(cls, objc::sel<"alloc">()), objc::sel<"init">());
  }
  void TearDown() override { objc_release(object_); }
  id object_ = nil;
};

TEST_F(BridgeSend, ABoolSendUsesTheMachinesLayout) {
  EXPECT_EQ(msg_send<BOOL>(object_, objc::sel<"echo:">(), YES), YES);
  EXPECT_EQ(msg_send<BOOL>(object_, objc::sel<"echo:">(), NO), NO);
  EXPECT_TRUE(msg_send<BOOL>(object_, objc::sel<"answerTwo">()));
#if defined(__x86_64__)
  EXPECT_EQ(msg_send<BOOL>(object_, objc::sel<"answerTwo">()), 2);  // held as it came
  using Other = abi::Arm64::boolean;
  const char* message = R"(echo:\]: sent as B@:B, implemented as c@:c)";
#else
  using Other = abi::X86_64::boolean;
  const char* message = R"(echo:\]: sent as c@:c, implemented as B@:B)";
#endif
  EXPECT_DEATH(msg_send<Other>(object_, objc::sel<"echo:">(), Other{1}), message);
}

TEST(BridgeMainQueue, TheMainQueueIsTheExportedObject) {
  macsim::driver::reset();
  EXPECT_EQ(dispatch_get_main_queue(), &_dispatch_main_q);
  static int ran = 0;
  ran = 0;
  dispatch_async_f(&_dispatch_main_q, nullptr, [](void*) { ran = pthread_main_np() == 1 ? 1 : -1; });
  EXPECT_EQ(ran, 0);
  macsim::driver::run_until_idle();
  EXPECT_EQ(ran, 1);
}

// The fade's last parameter and the cursor association's parameter are the
// four-byte boolean_t: a one-byte Boolean would leave the upper bytes of the
// register to chance.
TEST(BridgeDisplays, TheFadeAndTheCursorAssociationTakeAFourByteTruthValue) {
  static_assert(sizeof(boolean_t) == 4);
  using Fade = CGError (*)(CGDisplayFadeReservationToken, CGDisplayFadeInterval, CGDisplayBlendFraction,
                           CGDisplayBlendFraction, float, float, float, boolean_t);
  using Associate = CGError (*)(boolean_t);
  EXPECT_TRUE((std::is_same_v<decltype(&CGDisplayFade), Fade>));
  EXPECT_TRUE((std::is_same_v<decltype(&CGAssociateMouseAndMouseCursorPosition), Associate>));

  // Any non-zero value connects, a value with only upper bits set included.
  macsim::driver::reset();
  ASSERT_EQ(CGAssociateMouseAndMouseCursorPosition(0), kCGErrorSuccess);
  EXPECT_FALSE(macsim::driver::mouse_associated());
  ASSERT_EQ(CGAssociateMouseAndMouseCursorPosition(0x100), kCGErrorSuccess);
  EXPECT_TRUE(macsim::driver::mouse_associated());
}

}  // namespace
