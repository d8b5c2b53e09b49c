// The push relay's configuration, its requests and answers, and the sealing of what a push
// carries for the phone.
#include "corvane/transport/delivery_relay.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "corvane/platform/url.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_pump.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/notification_labels.hpp"
#include "corvane/transport/server.hpp"
#include "text_rules.hpp"

namespace corvane::transport {

namespace {

// A relay address: "https", a host (and port), nothing else. Trailing slash removed.
std::string checkedRelayAddress(std::string_view text) {
    // The address must have a non-empty host and may carry no user info, query, fragment or path
    // beyond "/", because post() appends the request path directly to the stored string.
    const std::optional<url::Components> parts = url::parse(text);
    if (!parts || parts->scheme != "https" || !parts->authority || parts->authority->host.empty() ||
        parts->authority->userInfo || parts->query || parts->fragment ||
        !(parts->path.empty() || parts->path == "/"))
        throw Error(std::string(errInvalidRelayAddress));
    // At most one slash can end the text here, since the path is empty or "/". Dropping it stores
    // the same relay in one form, whether or not it was written with the slash.
    std::string address(text);
    if (address.ends_with('/')) address.pop_back();
    return address;
}

// Accepts both letter cases, for session and project IDs. The digits in an attachment reference go
// through the lower-case test below instead.
bool relayHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isLowerHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Leaves out '.' and '=', so within an attachment reference a dot can only separate parts.
bool isAttachmentPartCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The relay's JSON answer to a push.
struct RelayStatusAnswer {
    // relayPushOutcome accepts just two words here, so an empty status ends as an invalid answer.
    std::string status;
    std::string reason;
    static constexpr auto jsonFields() {
        using S = RelayStatusAnswer;
        return std::tuple{json::field("status", &S::status, json::defaulted),
                          json::field("reason", &S::reason, json::defaulted)};
    }
};

// The relay's JSON answer to an upload. relayAttachmentID passes the reference on only after
// validAttachmentID has checked its shape, so an empty one is refused there.
struct RelayAttachmentAnswer {
    std::string attachmentID;
    static constexpr auto jsonFields() {
        using S = RelayAttachmentAnswer;
        return std::tuple{json::field("attachmentID", &S::attachmentID, json::defaulted)};
    }
};

// The plaintext of sealed notification text.
struct SealedTextPlaintext {
    // b is the notification's body and t its title. Only b is shortened when the encoded pair is
    // too long.
    std::string b;
    std::string t;
    static constexpr auto jsonFields() {
        using S = SealedTextPlaintext;
        return std::tuple{json::field("b", &S::b, json::defaulted),
                          json::field("t", &S::t, json::defaulted)};
    }
};

// Sent only when the summary has a non-zero interaction revision. The expiry is the summary's own
// value, not the one capped at a week in the enclosing request.
struct PushInteraction {
    std::uint64_t revision = 0;
    std::string deviceID;
    std::int64_t expiresUnix = 0;
    static constexpr auto jsonFields() {
        using S = PushInteraction;
        return std::tuple{json::field("revision", &S::revision, json::defaulted),
                          json::field("deviceID", &S::deviceID, json::defaulted),
                          json::field("expiresUnix", &S::expiresUnix, json::defaulted)};
    }
};

// The key field carries an identifier: prepareInteractionPreview puts the preview key's ID there,
// not the key's bytes.
struct PushAttachment {
    std::string id;
    std::string key;
    std::string type;
    static constexpr auto jsonFields() {
        using S = PushAttachment;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("key", &S::key, json::defaulted),
                          json::field("type", &S::type, json::defaulted)};
    }
};

// The JSON body of a push. IDs, category and expiry are readable by the relay, while the
// notification text travels inside sealed; title is filled in only at the "status" level.
struct PushRequest {
    std::string eventID;
    std::string deliveryID;
    std::string category;
    std::int64_t expiresUnix = 0;
    std::optional<PushInteraction> interaction;
    std::string requestedLevel;
    std::string sealed;
    std::string sealedKey;
    std::string title;
    std::string sessionID;
    std::string projectID;
    std::optional<PushAttachment> attachment;
    static constexpr auto jsonFields() {
        using S = PushRequest;
        return std::tuple{json::field("eventID", &S::eventID, json::defaulted),
                          json::field("deliveryID", &S::deliveryID, json::defaulted),
                          json::field("category", &S::category, json::defaulted),
                          json::field("expiresUnix", &S::expiresUnix, json::defaulted),
                          json::field("interaction", &S::interaction),
                          json::field("requestedLevel", &S::requestedLevel, json::omitEmpty),
                          json::field("sealed", &S::sealed, json::omitEmpty),
                          json::field("sealedKey", &S::sealedKey, json::omitEmpty),
                          json::field("title", &S::title, json::omitEmpty),
                          json::field("sessionID", &S::sessionID, json::omitEmpty),
                          json::field("projectID", &S::projectID, json::omitEmpty),
                          json::field("attachment", &S::attachment)};
    }
};

// post() gives the client this limit plus one, so a body that is too long can arrive with one byte
// too many and be recognised here instead of passing for a complete answer.
bool answerTooLong(const https::HttpsAnswer& answer) {
    return answer.body.size() > maximumRelayAnswerBytes;
}

constexpr std::int64_t secondsPerWeek = 7 * 24 * 60 * 60;

// Both levels send sealed text and attachments, and "status" adds a readable title. At other
// levels pushRequestBody sends neither text nor attachment.
bool sealedPreviewLevel(std::string_view level) {
    return level == "encrypted" || level == "status";
}

// Copies the key bytes into a buffer of their own, so that the copy stays usable once the delivery
// mutex is released and the device record may change.
NotificationPreviewKey copiedPreviewKey(const NotificationPreviewKey& key) {
    return NotificationPreviewKey{key.id, SecretBytes(SecureBuffer(key.key.view()))};
}

NotificationRelayGrant copiedRelayGrant(const NotificationRelayGrant& grant) {
    return NotificationRelayGrant{SecretText(std::string(grant.token.view())), grant.environment,
                                  grant.expiresUnix, grant.authorized};
}

}  // namespace

// Takes along the readable grant and key but leaves out sealedGrant and sealedPreviewKey, so the
// result is not a full device record such as copyOfDevice makes in the sync code.
NotificationDevice copiedNotificationDevice(const NotificationDevice& device) {
    NotificationDevice copy;
    copy.interactions = device.interactions;
    copy.policy = device.policy;
    copy.relayGrant = copiedRelayGrant(device.relayGrant);
    copy.previewKey = copiedPreviewKey(device.previewKey);
    copy.presence = device.presence;
    return copy;
}

// Ignores its argument, so no relay address can reach a log or message through this text.
std::string_view describe(const NotificationProviderConfig&) {
    return "Push relay configuration (redacted)";
}

// Addresses are checked and normalised even for an environment that is switched off; only an empty
// one is skipped. The configuration is taken by value, so a refusal leaves the caller's copy as it
// was.
NotificationProviderConfig checkedNotificationProviderConfig(NotificationProviderConfig config) {
    if (!config.sandboxRelayURL.empty())
        config.sandboxRelayURL = checkedRelayAddress(config.sandboxRelayURL);
    if (!config.productionRelayURL.empty())
        config.productionRelayURL = checkedRelayAddress(config.productionRelayURL);
    // relayAddress relies on this rule: it returns the address of an enabled environment without
    // testing whether it is empty.
    if ((config.enabledSandbox && config.sandboxRelayURL.empty()) ||
        (config.enabledProduction && config.productionRelayURL.empty()))
        throw Error(std::string(errRelayAddressRequired));
    return config;
}

// The first flag is set where a later attempt may succeed, such as no network or an unreadable
// answer; the second is set where the grant itself was refused. No outcome here sets both.
RelayPushOutcome relayPushOutcome(const https::HttpsAnswer& answer) {
    using Kind = https::HttpsAnswer::Kind;
    if (answer.kind == Kind::none) return {"network_unavailable", "", true, false};
    if (answer.kind == Kind::unreadable || answerTooLong(answer))
        return {"invalid_relay_response", "", true, false};
    const int status = answer.status;
    // These must be picked out before the general test for 200, which would report them as a plain
    // rejection with both flags false.
    if (status == 401 || status == 403 || status == 410)
        return {"invalid_registration", "", false, true};
    // A 503 or a 429 is retried, while a 404 falls through to the next line and is given up.
    if (status == 429 || status >= 500) return {"relay_retry", "", true, false};
    if (status != 200) return {"relay_rejected", "", false, false};
    try {
        RelayStatusAnswer decoded = json::decode<RelayStatusAnswer>(asText(answer.body));
        // Both words are final results with neither flag set. Any other status, or a body that
        // does not decode, leaves the try block and becomes the retryable answer below.
        if (decoded.status == "apns_accepted" || decoded.status == "suppressed")
            return {std::move(decoded.status), std::move(decoded.reason), false, false};
    } catch (const json::DecodeError&) {
    }
    return {"invalid_relay_response", "", true, false};
}

// Returns a checked reference or throws. There is no retry flag as in relayPushOutcome: the
// callers of uploadAttachment in this file catch the error and keep its text as the attachment
// error.
std::string relayAttachmentID(const https::HttpsAnswer& answer) {
    if (answer.kind == https::HttpsAnswer::Kind::none)
        throw Error(std::string(errRelayUnreachable));
    if (answer.kind == https::HttpsAnswer::Kind::unreadable || answerTooLong(answer) ||
        answer.status != 200)
        throw Error(std::string(errRelayRefusedImage));
    try {
        RelayAttachmentAnswer decoded = json::decode<RelayAttachmentAnswer>(asText(answer.body));
        if (validAttachmentID(decoded.attachmentID)) return std::move(decoded.attachmentID);
    } catch (const json::DecodeError&) {
    }
    throw Error(std::string(errRelayNoImageReference));
}

bool validAttachmentID(std::string_view text) {
    // "a1." then 64 lower-case hexadecimal digits, then three dot-separated parts of
    // A-Z a-z 0-9 _ -.
    if (!text.starts_with("a1.")) return false;
    text.remove_prefix(3);
    // Sixty-four digits and the dot at index 64 make 65 characters. The size test has to come
    // first, so that neither the index nor the range runs past the end.
    if (text.size() < 65 || text[64] != '.' ||
        !std::all_of(text.begin(), text.begin() + 64, isLowerHexDigit))
        return false;
    text.remove_prefix(65);
    for (int part = 0; part < 3; ++part) {
        // The first two parts end at a dot and the third takes the rest. "ab.cd.ef" passes;
        // "ab..ef" fails because a part is empty, "ab.cd" because the second dot is missing, and
        // "a.b.c.d" because the last part would contain a dot.
        const std::size_t end = part < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 ||
            !std::all_of(text.begin(), text.begin() + end, isAttachmentPartCharacter))
            return false;
        text.remove_prefix(part < 2 ? end + 1 : end);
    }
    return true;
}

// Checks the text form of a UUID: 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits
// of either case elsewhere. The version and variant digits are not looked at.
bool validNotificationSessionID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !relayHexDigit(text[i])) return false;
    }
    return true;
}

// Gives later revisions and failed transfers an event ID of their own while the delivery ID stays
// the same. Revisions 0 and 1 add nothing; ID "x" with revision 3 and category "transfer_failed"
// becomes "x:revision-3:transfer-failed".
std::string pushEventID(const DeliverySummary& summary) {
    std::string id = summary.id;
    if (summary.interactionRevision > 1)
        id += ":revision-" + std::to_string(summary.interactionRevision);
    if (summary.category == "transfer_failed") id += ":transfer-failed";
    return id;
}

// Shortens the body until the JSON fits, encrypts it under the phone's preview key and returns
// base64url text. The result is empty when the key is invalid, the title alone is too long or
// encryption fails; pushRequestBody then sends the push without sealed text.
std::optional<std::string> sealText(const NotificationPreviewKey& key, std::string_view hostID,
                                    std::string_view deliveryID, std::string_view title,
                                    std::string_view body) {
    if (!validPreviewKey(key)) return std::nullopt;
    // The body is split into code points so that shortening cuts between them and cannot leave
    // half of a multi-byte sequence.
    const std::string repairedBody = utf8::repaired(body);
    std::vector<char32_t> scalars;
    for (std::size_t index = 0; index < repairedBody.size();)
        scalars.push_back(utf8::decodeNext(repairedBody, index).value_or(U'\uFFFD'));
    SealedTextPlaintext plain;
    plain.t = utf8::repaired(title);
    std::string encoded;
    while (true) {
        // The limit applies to the encoded JSON, where escaping adds bytes (a quote takes two), so
        // each round encodes again and measures instead of estimating from the body's length.
        plain.b.clear();
        for (char32_t scalar : scalars)
            utf8::append(plain.b, scalar);
        // The previous round's text is wiped first, because the assignment may release its buffer
        // with the plaintext still in it.
        secureZero(encoded.data(), encoded.size());
        encoded = json::encode(plain);
        if (encoded.size() <= maximumSealedTextBytes) break;
        // With the body down to a lone ellipsis, it is the title that does not fit, and nothing is
        // left to shorten. An empty body gets here too, since the step below first turns it into
        // an ellipsis.
        if (scalars.size() == 1 && scalars.front() == U'\u2026') {
            secureZero(encoded.data(), encoded.size());
            secureZero(plain.b.data(), plain.b.size());
            return std::nullopt;
        }
        // Keeps nine tenths and overwrites the last kept character with an ellipsis: 1000 becomes
        // 900, then 810. The minimum of 1 stops the count at the lone ellipsis, which ends the
        // loop above.
        const std::size_t kept = std::max<std::size_t>(scalars.size() * 9 / 10, 1);
        scalars.resize(kept);
        scalars.back() = U'\u2026';
    }
    secureZero(plain.b.data(), plain.b.size());
    secureZero(plain.t.data(), plain.t.size());
    // The ciphertext is bound to this host and this delivery, and opening it needs exactly the
    // same bytes. The zero byte separates the IDs, so that "ab" with "c" differs from "a" with
    // "bc".
    std::string associated(notificationTextLabel);
    associated += hostID;
    associated.push_back('\0');
    associated += deliveryID;
    std::optional<std::string> sealed;
    try {
        sealed = base64UrlEncode(
            encryptNotificationData(key.key.view(), asBytes(encoded), asBytes(associated)));
    } catch (const std::exception&) {
    }
    // Reached after success and after failure, because the catch above swallows the exception, so
    // the plaintext is wiped either way.
    secureZero(encoded.data(), encoded.size());
    return sealed;
}

NotificationProvider::NotificationProvider(NotificationProviderConfig config, std::string caFile)
    : config_(std::move(config)), client_(std::move(caFile)) {}

// The name and its switch must both match, so an unknown environment and a disabled one look the
// same to the caller.
std::optional<std::string> NotificationProvider::relayAddress(std::string_view environment) const {
    if (environment == "sandbox" && config_.enabledSandbox) return config_.sandboxRelayURL;
    if (environment == "production" && config_.enabledProduction) return config_.productionRelayURL;
    return std::nullopt;
}

https::HttpsAnswer NotificationProvider::post(const Context& ctx, std::string_view address,
                                              std::string_view path, std::string_view token,
                                              std::string_view contentType, ByteView body,
                                              std::chrono::nanoseconds limit) const {
    // One of these strings holds the relay token in readable form, which is why they are kept in a
    // local vector and wiped after the request.
    std::vector<std::string> headers;
    headers.push_back("Content-Type: " + std::string(contentType));
    headers.push_back("Authorization: Bearer " + std::string(token));
    // The caller's limit can shorten the wait but not extend it past relayRequestLimit.
    https::HttpsAnswer answer = client_.post(
        ctx, std::string(address) + std::string(path), headers, body,
        std::min<std::chrono::nanoseconds>(limit, relayRequestLimit), maximumRelayAnswerBytes + 1);
    for (std::string& header : headers)
        secureZero(header.data(), header.size());
    return answer;
}

// Checks address, authorization, token and expiry before any connection is made; a grant that
// expires exactly at nowUnix counts as expired. The bytes are sent as they are, so callers must
// encrypt them first, as both in this file do.
std::string NotificationProvider::uploadAttachment(const Context& ctx,
                                                   const NotificationRelayGrant& grant,
                                                   ByteView bytes, std::int64_t nowUnix) const {
    const std::optional<std::string> address = relayAddress(grant.environment);
    if (!address || !grant.authorized || grant.token.empty() || grant.expiresUnix <= nowUnix)
        throw Error(std::string(errRelayUnavailable));
    return relayAttachmentID(post(ctx, *address, relayAttachmentsPath, grant.token.view(),
                                  "application/octet-stream", bytes, relayUploadLimit));
}

// Takes the summary by value because the link rules below rewrite its title and body, and the
// queued record must keep the original. Returns nothing when the request cannot be encoded or
// exceeds maximumPushRequestBytes.
std::optional<std::string> pushRequestBody(std::string_view hostID, DeliverySummary summary,
                                           std::string_view previewLevel,
                                           const NotificationPreviewKey& key,
                                           std::int64_t nowUnix) {
    PushRequest request;
    request.eventID = pushEventID(summary);
    request.deliveryID = summary.id;
    request.category = summary.category;
    // Creation time is in milliseconds, expiry in seconds. Created at 1,000,000,000 ms means
    // second 1,000,000, and a week later is 1,604,800; a summary expiry of 1,100,000 would win
    // below. Without a creation time the week starts now.
    const std::int64_t created =
        summary.createdUnixMilliseconds > 0 ? summary.createdUnixMilliseconds / 1000 : nowUnix;
    request.expiresUnix = created + secondsPerWeek;
    // Zero means that the summary sets no expiry of its own; taken into the minimum, it would make
    // every such push expired.
    if (summary.expiresUnix != 0)
        request.expiresUnix = std::min(request.expiresUnix, summary.expiresUnix);
    if (summary.interactionRevision != 0)
        request.interaction = PushInteraction{summary.interactionRevision,
                                              summary.interactionDeviceID, summary.expiresUnix};
    request.requestedLevel = summary.notificationLevel;
    if (sealedPreviewLevel(previewLevel)) {
        constexpr std::string_view linkTitle = "Link from your computer";
        // A link without text shows its URL as the body, and a title that is blank or repeats the
        // URL gives way to the fixed one, so the URL does not appear twice. A link with text keeps
        // a blank title.
        if (summary.action == "link") {
            if (blankText(summary.body)) {
                summary.body = summary.url;
                if (blankText(summary.title) || summary.title == summary.url)
                    summary.title = std::string(linkTitle);
            } else if (summary.title == summary.url) {
                summary.title = std::string(linkTitle);
            }
        }
        // The sealed text and the ID of the key that opens it are set together or not at all.
        if (std::optional<std::string> sealed =
                sealText(key, hostID, summary.id, summary.title, summary.body)) {
            request.sealed = std::move(*sealed);
            request.sealedKey = key.id;
        }
        if (!summary.attachmentID.empty())
            request.attachment =
                PushAttachment{summary.attachmentID, summary.attachmentKey, summary.attachmentType};
    }
    // The only place where a title leaves in readable form. It comes after the link rules, so a
    // link title that merely repeated the URL has already been replaced.
    if (previewLevel == "status" && !blankText(summary.title)) request.title = summary.title;
    // An ID of another form is left out of the request instead of failing the push; the same goes
    // for a project ID that is not 64 hexadecimal digits.
    if (validNotificationSessionID(summary.sessionID)) request.sessionID = summary.sessionID;
    if (summary.projectID.size() == 64 &&
        std::all_of(summary.projectID.begin(), summary.projectID.end(), relayHexDigit))
        request.projectID = summary.projectID;
    std::string body;
    try {
        body = json::encode(request);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (body.size() > maximumPushRequestBytes) return std::nullopt;
    return body;
}

RelayPushOutcome NotificationProvider::send(const Context& ctx, const NotificationRelayGrant& grant,
                                            std::string_view hostID, const DeliverySummary& summary,
                                            std::string_view previewLevel,
                                            const NotificationPreviewKey& key,
                                            std::int64_t nowUnix) const {
    const std::optional<std::string> address = relayAddress(grant.environment);
    // A disabled environment may be retried. An unusable grant gives the same outcome as a 401
    // from the relay, without contacting it.
    if (!address) return {"environment_disabled", "", true, false};
    if (!grant.authorized || grant.token.empty() || grant.expiresUnix <= nowUnix)
        return {"invalid_registration", "", false, true};
    const std::optional<std::string> body =
        pushRequestBody(hostID, summary, previewLevel, key, nowUnix);
    if (!body) return {"invalid_payload", "", false, false};
    return relayPushOutcome(post(ctx, *address, relayNotificationsPath, grant.token.view(),
                                 "application/json", asBytes(*body)));
}

// Decodes and checks the image, copies the phone's key and grant under the lock, then encrypts and
// uploads. The failures handled here are not thrown: they leave their reason in attachmentError,
// and the command keeps its other content.
void attachNotificationImage(Server& server, const Context& ctx, const std::string& clientID,
                             ContentCommand& command) {
    if (command.image.empty()) return;
    // The image leaves the command here: it is never queued or stored.
    std::optional<Bytes> decoded = base64Decode(command.image);
    // clear() only sets the length to zero and may leave the characters in the buffer, so they are
    // overwritten first.
    secureZero(command.image.data(), command.image.size());
    command.image.clear();
    // Text that is not base64 becomes an empty image, which the length test below refuses with the
    // same error as a wrong type.
    const Bytes jpeg = decoded ? std::move(*decoded) : Bytes{};
    const auto fail = [&](std::string_view error) { command.attachmentError = std::string(error); };
    // A JPEG file starts with the bytes FF D8 FF. The length is tested before the bytes are
    // indexed, and nothing after the third byte is examined.
    if (command.imageType != notificationImageType || jpeg.size() > maximumNotificationImageBytes ||
        jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF)
        return fail(errNotificationImageNotJPEG);

    // The shared pointer keeps the provider alive during the upload, even if the server's
    // configuration is replaced after the lock is released.
    std::shared_ptr<const NotificationProvider> provider;
    // The starting value is the level that refuses images, so a phone without a readable record
    // gets no upload.
    std::string previewLevel = "connection";
    NotificationPreviewKey key;
    NotificationRelayGrant grant;
    {
        // The lock covers only the copying. Encryption and upload run without it, so a slow relay
        // does not hold up other users of the delivery mutex.
        std::lock_guard lock(server.deliveryMutex());
        provider = server.notificationPushLocked().provider;
        NotificationDevices& devices = server.deliveriesLocked().notificationDevices;
        try {
            devices.loadLocked();
            if (const NotificationDevice* device = devices.deviceLocked(clientID)) {
                previewLevel = std::string(device->policy.effectivePreviewLevel());
                key = copiedPreviewKey(device->previewKey);
                grant = copiedRelayGrant(device->relayGrant);
            }
        } catch (const std::exception&) {
            // An unreadable device file counts as no record.
        }
    }
    if (!provider) return fail(errPushNotConfigured);
    if (previewLevel == "connection") return fail(errImagesNeedPreviews);
    if (!validPreviewKey(key)) return fail(errImageKeyNotShared);
    Bytes sealed;
    try {
        // The label is the whole of the associated data here, with no host or delivery ID, and
        // opening the image needs exactly that.
        sealed = encryptNotificationData(key.key.view(), jpeg, asBytes(notificationImageLabel));
    } catch (const std::exception&) {
        return fail(errImageNotEncrypted);
    }
    try {
        command.attachmentID =
            provider->uploadAttachment(ctx, grant, sealed,
                                       std::chrono::duration_cast<std::chrono::seconds>(
                                           server.clock().wallNow().time_since_epoch())
                                           .count());
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    // Filled in only after the upload has returned a reference, so a failed upload does not set
    // them.
    command.attachmentKeyID = key.id;
    command.attachmentType = std::string(notificationImageType);
}

// Uploads an encrypted snapshot of the interaction and notes its reference in the record, where
// pushRequestBody picks it up. The record is changed in memory only, and handled failures end in
// attachmentError instead of an exception.
void prepareInteractionPreview(const Context& ctx, const NotificationProvider& provider,
                               DeliveryRecord& record, std::string_view hostID,
                               const NotificationDevice& device, std::int64_t nowUnix) {
    DeliverySummary& summary = record.summary;
    // A preview already uploaded under the phone's present key is used again when a push is
    // repeated. Once the phone has a different key, the ID no longer matches and a new upload
    // follows.
    if (!summary.attachmentID.empty() && summary.attachmentKey == device.previewKey.id) return;
    std::string encoded;
    InteractionSnapshot snapshot;
    try {
        snapshot = interactionSnapshot(record, hostID);
        encoded = json::encode(snapshot);
    } catch (const std::exception&) {
        summary.attachmentError = std::string(errPreviewNotEncoded);
        return;
    }
    // Binds the snapshot to host, phone, interaction, revision and expiry. Each part follows a
    // zero byte, including the first one after the label, and numbers are written in decimal;
    // opening needs the same order and form.
    std::string associated(interactionPreviewLabel);
    for (const std::string& part :
         {std::string(hostID), record.clientID, snapshot.id, std::to_string(snapshot.revision),
          std::to_string(snapshot.expiresUnix)}) {
        associated.push_back('\0');
        associated += part;
    }
    Bytes sealed;
    try {
        sealed = encryptNotificationData(device.previewKey.key.view(), asBytes(encoded),
                                         asBytes(associated));
    } catch (const std::exception&) {
        secureZero(encoded.data(), encoded.size());
        summary.attachmentError = std::string(errPreviewNotEncrypted);
        return;
    }
    secureZero(encoded.data(), encoded.size());
    try {
        summary.attachmentID = provider.uploadAttachment(ctx, device.relayGrant, sealed, nowUnix);
    } catch (const std::exception& error) {
        summary.attachmentError = error.what();
        return;
    }
    // Written after the upload, so a failed one leaves the old reference and key ID as a pair, and
    // the test at the top does not take it for a preview under the new key.
    summary.attachmentKey = device.previewKey.id;
    summary.attachmentType = std::string(interactionPreviewType);
    summary.attachmentError.clear();
}

}  // namespace corvane::transport
