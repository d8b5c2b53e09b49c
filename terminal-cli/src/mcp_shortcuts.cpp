/*
 * Turns the short arguments of a question or a task into a complete request whose document is a
 * tree of body components, joined for a question by the fields and actions that the tree names.
 * Both entry points throw MCPError::invalid() for arguments they cannot use, take the identifying
 * keys from context(), and set the action that tells a new interaction from an update. The
 * finished request is returned to the caller; no state is kept between calls.
 */
#include <algorithm>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/mcp.hpp"
#include "corvane/terminal-cli/mcp_error.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;

namespace {

// A missing key, a value that is not a string and a string of nothing but white space all count as
// blank. Callers can therefore pass the result of find() directly and dereference it once this
// returns false.
bool blank(const MutableValue* value) {
    return value == nullptr || value->string() == nullptr ||
           unicode::trimmedWhiteSpace(*value->string()).empty();
}

// Sets the two keys that the node schema in mcp_tools.cpp requires of each component; callers add
// whatever the component type needs on top.
MutableValue component(std::string_view type, std::string_view id) {
    MutableValue out = MutableValue::object();
    out.set("type", type);
    out.set("id", id);
    return out;
}

MutableValue words(std::initializer_list<std::string_view> list) {
    MutableValue out = MutableValue::array();
    for (std::string_view word : list)
        out.push(word);
    return out;
}

// The fallback applies only when the key is absent. A value that is present is copied as it
// stands, with no type check here.
MutableValue argumentOr(const MutableValue& arguments, std::string_view key,
                        MutableValue fallback) {
    const MutableValue* value = arguments.find(key);
    return value != nullptr ? *value : std::move(fallback);
}

// Version 1 is the one value the document schema accepts, so both shortcuts get it from here.
// Fields and actions are optional and are added afterwards by ask().
MutableValue documentOf(MutableValue title, MutableValue validFor, MutableValue body) {
    MutableValue document = MutableValue::object();
    document.set("schemaVersion", MutableValue::integer(1));
    document.set("title", std::move(title));
    document.set("validFor", std::move(validFor));
    document.set("body", std::move(body));
    return document;
}

}  // namespace

// Copies the three identifying keys unchecked and only if given, so other arguments, such as
// device, do not reach the request through here.
MutableValue InteractionShortcuts::context(const MutableValue& arguments) {
    MutableValue request = MutableValue::object();
    for (std::string_view key : {"eventID", "sessionID", "threadID"})
        if (const MutableValue* value = arguments.find(key)) request.set(key, *value);
    // A caller's own eventID is kept; otherwise each call gets a fresh random one, so two calls
    // without it never share an event on purpose.
    if (request.find("eventID") == nullptr) {
        std::string id = Uuid::random().text();
        // The unsigned char parameter matters: std::tolower is undefined for negative values,
        // which a plain char can hold.
        std::transform(id.begin(), id.end(), id.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        request.set("eventID", std::move(id));
    }
    request.set("source", "agent");
    return request;
}

// Builds a form from up to two inputs, a choice and a free reply. Components, fields and the
// submit action are linked by the names "choice", "reply" and "answer", so a renamed key has to
// change in every place. The sessionID parameter only selects the default reply mode; the
// request's own sessionID comes from the arguments.
MutableValue InteractionShortcuts::ask(const MutableValue& arguments,
                                       const std::optional<std::string>& sessionID) {
    const MutableValue* question = arguments.find("question");
    if (blank(question)) throw MCPError::invalid();
    std::vector<std::string> choices;
    // Choices count only as an array made entirely of strings. For ["a", 1] the whole list is
    // ignored, not just the number, and the question continues as if none had been given.
    if (const MutableValue* given = arguments.find("choices");
        given != nullptr && given->isArray() &&
        std::all_of(given->elements().begin(), given->elements().end(),
                    [](const MutableValue& e) { return e.isString(); })) {
        for (const MutableValue& element : given->elements())
            choices.push_back(*element.string());
    }
    // An empty list passes through untouched. Each label needs visible text and at most 256 bytes,
    // since size() counts bytes, not characters.
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (unicode::trimmedWhiteSpace(choices[i]).empty() || choices[i].size() > 256)
            throw MCPError::invalid();
        // Compares with the earlier labels by canonical equivalence, so an accented letter in
        // composed form and the same letter as base plus combining mark are duplicates.
        for (std::size_t j = 0; j < i; ++j)
            if (unicode::canonicallyEqual(choices[i], choices[j])) throw MCPError::invalid();
    }
    const MutableValue* allow = arguments.find("allowText");
    // Free text stays on unless allowText is a boolean false; a missing key or a value of another
    // type leaves it on.
    const bool freeText = allow != nullptr && allow->boolean() ? *allow->boolean() : true;
    // Without choices or free text the form would have no input to answer with.
    if (choices.empty() && !freeText) throw MCPError::invalid();
    const bool withChoices = !choices.empty();

    MutableValue children = MutableValue::array();
    MutableValue questionText = component("text", "question");
    questionText.set("text", *question);
    children.push(std::move(questionText));
    if (withChoices) {
        MutableValue input = component("input", "choice-input");
        input.set("field", "choice");
        children.push(std::move(input));
    }
    if (freeText) {
        MutableValue input = component("input", "reply-input");
        input.set("field", "reply");
        children.push(std::move(input));
    }
    MutableValue actionsComponent = component("actions", "answer-actions");
    actionsComponent.set("actions", words({"answer"}));
    children.push(std::move(actionsComponent));

    MutableValue fields = MutableValue::object();
    MutableValue submitted = MutableValue::array();
    if (withChoices) {
        MutableValue options = MutableValue::array();
        for (std::size_t i = 0; i < choices.size(); ++i) {
            MutableValue option = MutableValue::object();
            // Ids follow the position from 1, so "Yes" and "No" become choice-1 and choice-2. They
            // cannot collide with the "other" id added below.
            option.set("id", "choice-" + std::to_string(i + 1));
            option.set("label", choices[i]);
            options.push(std::move(option));
        }
        if (freeText) {
            MutableValue other = MutableValue::object();
            other.set("id", "other");
            other.set("label", otherAnswerLabel);
            options.push(std::move(other));
        }
        MutableValue choice = MutableValue::object();
        choice.set("type", "choice");
        choice.set("label", yourChoiceLabel);
        choice.set("required", true);
        choice.set("options", std::move(options));
        fields.set("choice", std::move(choice));
        submitted.push("choice");
    }
    if (freeText) {
        MutableValue reply = MutableValue::object();
        reply.set("type", "text");
        reply.set("label", yourAnswerLabel);
        reply.set("multiline", true);
        reply.set("required", true);
        // With both inputs present, the reply applies only after "other" is picked. A question
        // without choices has no such field to test, so its reply carries no condition.
        if (withChoices) {
            MutableValue condition = MutableValue::object();
            condition.set("op", "eq");
            condition.set("field", "choice");
            condition.set("value", "other");
            reply.set("visibleWhen", std::move(condition));
        }
        fields.set("reply", std::move(reply));
        submitted.push("reply");
    }
    MutableValue answer = MutableValue::object();
    answer.set("type", "submit");
    answer.set("label", sendAnswerLabel);
    answer.set("role", "primary");
    answer.set("fields", std::move(submitted));
    MutableValue actions = MutableValue::object();
    actions.set("answer", std::move(answer));

    MutableValue body = component("stack", "root");
    body.set("children", std::move(children));
    const MutableValue* title = arguments.find("title");
    MutableValue document =
        documentOf(title != nullptr && title->isString() ? *title : MutableValue(inputNeededTitle),
                   argumentOr(arguments, "validFor", "7d"), std::move(body));
    document.set("fields", std::move(fields));
    document.set("actions", std::move(actions));

    MutableValue request = context(arguments);
    request.set("document", std::move(document));
    request.set("body", *question);
    request.set("notificationLevel", "alert");
    // The result mode is the default when no session is known. A replyTo argument replaces this
    // object as a whole; the two are not merged.
    MutableValue defaultTarget = MutableValue::object();
    defaultTarget.set("mode", sessionID ? "terminal" : "result");
    request.set("replyTo", argumentOr(arguments, "replyTo", std::move(defaultTarget)));
    if (const MutableValue* image = arguments.find("imagePath")) request.set("imagePath", *image);
    request.set("action", "interaction-present");
    return request;
}

// One entry point for two operations: an id means updating an existing task, no id means creating
// one. Title and summary are needed in both cases, because the document is rebuilt in full each
// time.
MutableValue InteractionShortcuts::task(const MutableValue& arguments) {
    const MutableValue* title = arguments.find("title");
    const MutableValue* summary = arguments.find("summary");
    if (title == nullptr || !title->isString() || blank(summary)) throw MCPError::invalid();
    const MutableValue* stateValue = arguments.find("state");
    const std::string state = stateValue != nullptr && stateValue->string() != nullptr
                                  ? *stateValue->string()
                                  : "watching";
    if (state != "watching" && state != "completed" && state != "failed" && state != "cancelled")
        throw MCPError::invalid();
    MutableValue body = component("status", "task");
    body.set("text", *summary);
    MutableValue request = context(arguments);
    request.set("document",
                documentOf(*title, argumentOr(arguments, "validFor", "30d"), std::move(body)));
    request.set("taskState", state);
    request.set("body", *summary);
    const MutableValue* revision = arguments.find("ifRevision");
    const MutableValue* operation = arguments.find("operationID");
    if (const MutableValue* id = arguments.find("id")) {
        // An update must name the revision it is based on.
        if (revision == nullptr) throw MCPError::invalid();
        request.set("id", *id);
        request.set("ifRevision", *revision);
        // context() has already put in an eventID, given or random, but an update is identified by
        // id and operationID instead.
        request.remove("eventID");
        // Strings and numbers are used as plain text, without JSON quotes; other values fall back
        // to their encoded form.
        const auto textOf = [](const MutableValue& value) {
            if (value.string() != nullptr) return *value.string();
            if (value.numberText() != nullptr) return *value.numberText();
            return value.encode();
        };
        // The derived id depends only on task and revision: id "build" at revision 3 gives
        // "task-build-3", and repeating that call gives the same operationID again.
        request.set("operationID", operation != nullptr ? *operation
                                                        : MutableValue("task-" + textOf(*id) + "-" +
                                                                       textOf(*revision)));
        request.set("action", "interaction-update");
        request.set("notificationLevel", "alert");
        return request;
    }
    // A new task can only start as watching, and revision or operationID make sense only together
    // with an id.
    if (state != "watching" || revision != nullptr || operation != nullptr)
        throw MCPError::invalid();
    // Creation is silent, whereas the update branch above asks for an alert.
    request.set("action", "interaction-present");
    request.set("notificationLevel", "off");
    return request;
}

}  // namespace corvane::terminal_cli
