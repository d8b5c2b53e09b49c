/*
 * Runs a table of paired-phone lists and requested devices through chosenPhone, which must either
 * return one phone's id or throw a ControlRefusal with the expected sentence. The refusal column
 * alone decides which of the two a row is checked for.
 */
#include "corvane/service/phone_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/service/service_runtime.hpp"

namespace corvane::service {
namespace {

TEST(PhoneChoice, ARequestNamesOnePairedPhoneOrIsRefusedWithWhy) {
    const std::vector<PresentationPhone> one{{"phone-a", "Anna"}};
    // "Cafe\u0301" and "Café" are the same name written two ways.
    const std::vector<PresentationPhone> three{
        {"phone-a", "Anna"}, {"phone-b", "Anna"}, {"phone-c", "Caf\xC3\xA9"}};
    struct Case {
        const std::vector<PresentationPhone>* phones;
        std::string device;
        std::string chosen;  // empty: refused with `refusal`
        std::string_view refusal;
    };
    const std::vector<PresentationPhone> none;
    // An id picks its phone even where the name is shared: "Anna" fits both phone-a and phone-b
    // and is refused, while "phone-b" is taken. Case counts, so "anna" is unknown.
    const std::vector<Case> cases{
        {&none, "", "", {}},
        {&none, "Anna", "", phoneUnknownSentence},
        {&one, "", "phone-a", {}},
        {&one, "Anna", "phone-a", {}},
        {&one, "phone-a", "phone-a", {}},
        {&one, "anna", "", phoneUnknownSentence},
        {&three, "", "", phoneNotChosenSentence},
        {&three, "Anna", "", phoneNameSharedSentence},
        {&three, "phone-b", "phone-b", {}},
        {&three, "Cafe\xCC\x81", "phone-c", {}},
        {&three, "phone-d", "", phoneUnknownSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " of " + std::to_string(c.phones->size()));
        // The id column could not decide this: the first row, with no phones and no request,
        // expects an empty id and no throw.
        if (c.refusal.empty()) {
            EXPECT_EQ(chosenPhone(*c.phones, c.device), c.chosen);
            continue;
        }
        try {
            chosenPhone(*c.phones, c.device);
            ADD_FAILURE() << "not refused";
        } catch (const ControlRefusal& refusal) {
            EXPECT_EQ(refusal.what(), c.refusal);
            EXPECT_NE(std::string_view(refusal.what()).find("Specify a paired iPhone"),
                      std::string_view::npos);
        }
    }
}

}  // namespace
}  // namespace corvane::service
