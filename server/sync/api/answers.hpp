// Every answer the API gives of its own accord, in one table: the status and error text of each
// refusal, the error texts of the URL that hands a sign-in back to the app, and the API's own
// log lines. The app and the API document match these texts byte for byte, so they are written
// here only and the handlers name them.
#pragma once

#include <string_view>

namespace vantrelle {

// A JSON error answer: the status and the text of the body's "error" member.
struct Answer {
  int status;
  std::string_view text;
};

// Any handler: an unexpected failure, whose detail goes to the log only.
inline constexpr Answer kInternalError{500, "服务器内部错误"};

// The limiter in front of the sign-in routes.
inline constexpr Answer kTooManyRequests{429, "请求过于频繁，请稍后再试"};

// Sign-in: start, callback and exchange.
inline constexpr Answer kUnknownProvider{404, "不支持的登录方式"};
inline constexpr Answer kMissingChallenge{400, "缺少 challenge"};  // absent or malformed alike
// An undecodable callback form, or an exchange body that is too long or not the expected JSON.
inline constexpr Answer kBadParameters{400, "参数不正确"};
inline constexpr Answer kBadExchangeCode{400, "换取码无效或已过期"};
inline constexpr Answer kVerifierMismatch{400, "verifier 不匹配"};

// The bearer guard: no usable "Bearer " header, or a token that no longer signs anyone in.
inline constexpr Answer kNeedSignIn{401, "需要登录"};
inline constexpr Answer kSessionEnded{401, "登录已失效"};

// Settings.
inline constexpr Answer kNoSettingsYet{404, "还没有保存过设置"};
inline constexpr Answer kBadSettingsBody{400, "参数不正确或文档过大"};  // malformed or oversized
inline constexpr Answer kDocumentNotObject{400, "document 必须是 JSON 对象"};
// A conditional write whose If-Match or If-None-Match does not hold: nothing was written.
inline constexpr Answer kSettingsChanged{412, "设置版本不符，未保存"};
// A write whose If-Match or If-None-Match is neither "*" nor a list of entity tags: what it
// asks for cannot be known, so it is neither taken as holding nor as failing.
inline constexpr Answer kMalformedCondition{400, "If-Match 或 If-None-Match 格式不正确"};
// A read whose If-Match does not hold.
inline constexpr Answer kSettingsVersionMismatch{412, "设置版本不符"};
// A partial write (PATCH) whose body is not a merge patch by its Content-Type.
inline constexpr Answer kNotMergePatch{415, "Content-Type 必须是 application/merge-patch+json"};
// A partial write whose merged document would be larger than a whole write may send: the text
// of the too-large body, since that is what the document would have to be sent as.
inline constexpr Answer kPatchedTooLarge{413, kBadSettingsBody.text};

// The one media type a partial write of the settings accepts (RFC 7396), as Accept-Patch
// names it.
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";

// Devices: an id that is none of this user's sessions, whatever its shape.
inline constexpr Answer kUnknownDevice{404, "没有这个设备"};
// The device list's paging: a limit that is not a whole number from 1 to 1000, or a cursor
// that no page of the list gave out.
inline constexpr Answer kBadDeviceLimit{400, "limit 必须是 1 到 1000 之间的整数"};
inline constexpr Answer kBadDeviceCursor{400, "cursor 无效"};

// Passkeys, adding and signing in. A registration challenge or a sign-in record that is
// absent, expired or already used: one text for all three.
inline constexpr Answer kPasskeyExpired{400, "通行密钥请求已过期，请重试"};
// A ceremony that fails one of its checks (type, challenge, origin, RP id, user presence,
// signature, key, sign count, user handle): what failed goes to the log at most.
inline constexpr Answer kPasskeyRefused{400, "通行密钥验证失败"};
// A registration of a credential id that some account has already.
inline constexpr Answer kPasskeyTaken{400, "这个通行密钥已经添加过了"};
// A sign-in with a credential id no account has (removed, or never added here).
inline constexpr Answer kPasskeyUnknown{400, "这个通行密钥没有添加到任何账号"};
// A removal of an id that is none of this user's passkeys, whatever its shape.
inline constexpr Answer kUnknownPasskey{404, "没有这个通行密钥"};

// Event streams: the user or the whole service holds as many open as it may (or is stopping).
inline constexpr Answer kTooManyEventStreams{503, "实时连接过多，请稍后再试"};

// The hand-back URL that reopens the app: this prefix, then "code=" or "error=" with one of
// the texts below (or the provider's own error, passed on unchanged), form-escaped.
inline constexpr std::string_view kHandBackURL = "vantrelle://auth/callback?";
inline constexpr std::string_view kHandBackExpired = "登录已过期，请重试";  // state spent or foreign
inline constexpr std::string_view kHandBackCancelled = "cancelled";  // the user said no
inline constexpr std::string_view kHandBackNoCode = "未收到授权码";
inline constexpr std::string_view kHandBackFailed = "登录失败，请重试";  // the provider refused

// Log lines, as fmt formats.
inline constexpr std::string_view kLogInternalError = "内部错误：{}";  // the error
inline constexpr std::string_view kLogExchangeFailed = "{} 换取身份失败：{}";  // key, error
// A passkey whose sign count did not go forward: user, passkey id, what was seen.
inline constexpr std::string_view kLogPasskeyCloned =
    "通行密钥的签名计数没有增加，可能是被复制的认证器：用户 {} 通行密钥 {}：{}";

// The export is a download: browsers and tools save it under this name.
inline constexpr std::string_view kExportDisposition =
    "attachment; filename=\"vantrelle-export.json\"";

// The error of a request body over its route's limit; never shown to the client.
inline constexpr std::string_view kBodyTooLarge = "body too large";

}  // namespace vantrelle
