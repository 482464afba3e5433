// NSAttributedString and NSMutableAttributedString: text with attributes, a
// class of its own (not an NSString); the text is what the shell reads.
#include "macsim/internal.hpp"

namespace macsim {

namespace {

// The mutable subclass adds no methods of its own, so it shares every method declared here. The
// dealloc below calls super from g_attributed, which reaches NSObject's dealloc for both classes.
Class g_attributed, g_mutable_attributed;

struct AttributedData {
  id string = nullptr;  // NSString, retained
};
StateSlot<AttributedData> g_state;

// The new string is made before the old one is released, and the slot then holds the one reference
// that dealloc gives up.
void set_text(id self, std::string_view text) {
  id s = new_string(text);
  objc_release(g_state.of(self).string);
  g_state.of(self).string = s;
}

void declare_attributed(Class cls) {
  g_state.add_to(cls, "_attributedString");
  objc::add_method(cls, "init", +[](id self, SEL) {
    set_text(self, "");
    return self;
  });
  objc::add_method(cls, "initWithString:", +[](id self, SEL, id text) -> id {
    // A nil argument ends the process through fatal; it never answers nil.
    if (text == nullptr) fatal("-[NSAttributedString initWithString:]: nil argument");
    set_text(self, string_value(text));
    return self;
  });
  objc::add_method(cls, "initWithAttributedString:", +[](id self, SEL, id other) -> id {
    if (other == nullptr) fatal("-[NSAttributedString initWithAttributedString:]: nil argument");
    // Only the other object's text is copied, read through its string message, so a subclass's
    // string override is respected.
    set_text(self, string_value(msg_send<id>(other, objc::sel<"string">())));
    return self;
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    // The string is released only when state exists for the object. destroy then drops the slot,
    // and NSObject's dealloc runs last.
    if (auto* d = g_state.peek(self)) objc_release(d->string);
    g_state.destroy(self);
    super_dealloc(self, g_attributed);
  });
  objc::add_method(cls, "string", +[](id self, SEL) -> id {
    // An object that was never sent an init gets an empty string here, made on first use, so
    // string never answers nil.
    if (g_state.of(self).string == nullptr) set_text(self, "");
    return g_state.of(self).string;
  });
  objc::add_method(cls, "length", +[](id self, SEL) {
    // length goes through the string message, so it also sees the lazily made empty string.
    return ns::string::length(msg_send<id>(self, objc::sel<"string">()));
  });
}

}  // namespace

void declare_attributed_string_classes() {
  // NSMutableAttributedString passes nullptr as its declarer, so it adds nothing to its
  // superclass.
  g_attributed = declare_class("NSAttributedString", lookup_class("NSObject"), declare_attributed);
  g_mutable_attributed = declare_class("NSMutableAttributedString", g_attributed, nullptr);
}

}  // namespace macsim
