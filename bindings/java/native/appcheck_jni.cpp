// The native half of the Java binding: AppCheckClient's native methods over
// the library's client on the system's environment (ClientOnEnvironment, which
// also takes when each call was made). Texts cross as UTF-8 byte arrays both
// ways, since service text need not be valid modified UTF-8. Every JNI call
// that can fail is checked, nothing calls into the JVM while an exception is
// pending, and no C++ exception leaves a native method.

#include <jni.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "appcheck/client.h"
#include "appcheck/printable.h"
#include "net_appcheck_AppCheckClient.h"  // written by javac -h
#include "service/client_environment.h"

namespace {

// The order of Settings' texts and numbers (Settings.java).
enum TextIndex {
    kBaseUrl,
    kAppKey,
    kPublicKey,
    kVersionApiCode,
    kAnnouncementApiCode,
    kCurrentVersion,
    kCaCertificates,
    kPinnedKeys,
    kProxy,
    kKeptAnswersDirectory,
    kTextCount
};
// Milliseconds, but kPacing. Settings.java refuses a time that milliseconds
// would round, or whole seconds for the two kept in seconds here.
enum NumberIndex {
    kTimeoutMillis,
    kKeptAnswerMaxAgeMillis,
    kPacing,
    kBackoffBaseMillis,
    kBackoffCapMillis,
    kMinIntervalMillis,
    kNumberCount
};

enum Call { kCheckVersion = 0, kFetchAnnouncement = 1 };

// Classes and methods looked up once, when the library is loaded.
struct Cached {
    jclass nativeResult = nullptr;  // global references
    jmethodID nativeResultInit = nullptr;
    jclass invalidSettings = nullptr;
    jmethodID invalidSettingsInit = nullptr;
    jmethodID traceLine = nullptr;  // AppCheckClient.traceLine(Trace, byte[])
};
Cached cached;

// Throws a new exception of className, unless one is pending already (it
// then goes on, as the first news of what went wrong).
void throwNew(JNIEnv* env, const char* className, const char* message) {
    if (env->ExceptionCheck()) return;
    jclass type = env->FindClass(className);
    if (type == nullptr) return;  // NoClassDefFoundError is pending
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
}

// A global reference to a class; null with an exception pending on failure.
jclass globalClass(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (local == nullptr) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) throwNew(env, "java/lang/OutOfMemoryError", "no global reference");
    return global;
}

// A new Java byte[] holding text; null with an exception pending on failure.
jbyteArray bytesOf(JNIEnv* env, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
        throwNew(env, "java/lang/OutOfMemoryError", "text too long for a Java array");
        return nullptr;
    }
    const auto length = static_cast<jsize>(text.size());
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) return nullptr;  // OutOfMemoryError is pending
    if (length > 0) env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(text.data()));
    if (env->ExceptionCheck()) {
        env->DeleteLocalRef(array);
        return nullptr;
    }
    return array;
}

// The bytes of a Java byte[]; false with an exception pending on failure.
bool textOf(JNIEnv* env, jbyteArray array, std::string& out) {
    if (array == nullptr) {
        throwNew(env, "java/lang/NullPointerException", "a settings text is null");
        return false;
    }
    const jsize length = env->GetArrayLength(array);
    out.assign(static_cast<std::size_t>(length), '\0');
    if (length > 0) env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(out.data()));
    return !env->ExceptionCheck();
}

appcheck::ClientOnEnvironment* clientOf(JNIEnv* env, jlong pointer) {
    auto* client = reinterpret_cast<appcheck::ClientOnEnvironment*>(static_cast<std::intptr_t>(pointer));
    if (client == nullptr) throwNew(env, "java/lang/IllegalStateException", "no native client");
    return client;
}

// The failures a C++ call may throw, as Java exceptions.
void throwFromCurrentException(JNIEnv* env) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throwNew(env, "java/lang/OutOfMemoryError", "appcheck: out of native memory");
    } catch (const std::system_error& failure) {
        const std::string message = std::string("appcheck: ") + failure.what();
        throwNew(env, "java/lang/IllegalStateException", message.c_str());
    } catch (...) {
        throwNew(env, "java/lang/IllegalStateException", "appcheck: unexpected native failure");
    }
}

bool readSettings(JNIEnv* env, jobjectArray texts, jlongArray numbers, appcheck::Settings& settings) {
    if (texts == nullptr || numbers == nullptr) {
        throwNew(env, "java/lang/NullPointerException", "settings");
        return false;
    }
    if (env->GetArrayLength(texts) != kTextCount || env->GetArrayLength(numbers) != kNumberCount) {
        throwNew(env, "java/lang/IllegalArgumentException", "settings from another version of the binding");
        return false;
    }
    std::string values[kTextCount];
    for (jsize i = 0; i < kTextCount; ++i) {
        auto element = static_cast<jbyteArray>(env->GetObjectArrayElement(texts, i));
        if (env->ExceptionCheck()) return false;
        const bool read = textOf(env, element, values[i]);
        if (element != nullptr) env->DeleteLocalRef(element);
        if (!read) return false;
    }
    jlong number[kNumberCount] = {};
    env->GetLongArrayRegion(numbers, 0, kNumberCount, number);
    if (env->ExceptionCheck()) return false;

    settings.baseUrl = std::move(values[kBaseUrl]);
    settings.appKey = std::move(values[kAppKey]);
    settings.publicKey = std::move(values[kPublicKey]);
    settings.versionApiCode = std::move(values[kVersionApiCode]);
    settings.announcementApiCode = std::move(values[kAnnouncementApiCode]);
    settings.currentVersion = std::move(values[kCurrentVersion]);
    settings.caCertificates = std::move(values[kCaCertificates]);
    settings.pinnedKeys = std::move(values[kPinnedKeys]);
    settings.proxy = std::move(values[kProxy]);
    settings.keptAnswersDirectory = std::move(values[kKeptAnswersDirectory]);
    settings.timeout = std::chrono::milliseconds(number[kTimeoutMillis]);
    settings.keptAnswerMaxAge =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(number[kKeptAnswerMaxAgeMillis]));
    settings.pacing = number[kPacing] != 0;
    settings.backoffBase = std::chrono::milliseconds(number[kBackoffBaseMillis]);
    settings.backoffCap = std::chrono::milliseconds(number[kBackoffCapMillis]);
    settings.minInterval =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(number[kMinIntervalMillis]));
    return true;
}

// Throws InvalidSettingsException(setting, rule).
void throwInvalidSettings(JNIEnv* env, std::string_view setting, std::string_view rule) {
    jbyteArray name = bytesOf(env, setting);
    if (name == nullptr) return;
    jbyteArray words = bytesOf(env, rule);
    if (words == nullptr) {
        env->DeleteLocalRef(name);
        return;
    }
    auto exception =
        static_cast<jthrowable>(env->NewObject(cached.invalidSettings, cached.invalidSettingsInit, name, words));
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(words);
    if (exception == nullptr) return;  // its own failure is pending
    env->Throw(exception);
    env->DeleteLocalRef(exception);
}

// Hands each trace line of one call to the Java trace, on the calling thread.
// A line that cannot be delivered (the trace threw, memory ran out) ends the
// tracing and cancels the call, so the exception reaches the caller soon;
// from then on the JVM is not called until the call has returned.
class JavaTrace {
public:
    JavaTrace(JNIEnv* env, appcheck::ClientOnEnvironment& client, jobject trace, jobject owner)
        : env_(env), client_(client), trace_(trace), owner_(owner) {
        if (trace_ == nullptr || owner_ == nullptr) return;
        client_.setTrace([this](std::string_view line) { deliver(line); });
        set_ = true;
    }
    ~JavaTrace() {
        if (set_) client_.setTrace(nullptr);
    }
    JavaTrace(const JavaTrace&) = delete;
    JavaTrace& operator=(const JavaTrace&) = delete;

private:
    void deliver(std::string_view line) {
        if (stopped_) return;
        // As the C trace shows it: control characters made visible, valid UTF-8.
        const std::string shown = appcheck::printableServiceText(line);
        jbyteArray bytes = bytesOf(env_, shown);
        if (bytes == nullptr) {
            stop();
            return;
        }
        const jboolean keep = env_->CallBooleanMethod(owner_, cached.traceLine, trace_, bytes);
        env_->DeleteLocalRef(bytes);  // allowed with an exception pending
        if (env_->ExceptionCheck() || keep == JNI_FALSE) stop();
    }

    void stop() {
        stopped_ = true;
        client_.cancel();
    }

    JNIEnv* env_;
    appcheck::ClientOnEnvironment& client_;
    jobject trace_;
    jobject owner_;
    bool set_ = false;
    bool stopped_ = false;
};

jobject resultObject(JNIEnv* env, const appcheck::CheckResult& result, std::string_view value, bool tooLow) {
    jbyteArray reason = bytesOf(env, result.reason);
    jbyteArray transportError = reason != nullptr ? bytesOf(env, result.transportError) : nullptr;
    jbyteArray message = transportError != nullptr ? bytesOf(env, result.message) : nullptr;
    jbyteArray valueBytes = message != nullptr ? bytesOf(env, value) : nullptr;
    jbyteArray keptProblem = valueBytes != nullptr ? bytesOf(env, result.keptProblem) : nullptr;
    jobject object = nullptr;
    if (keptProblem != nullptr) {
        object = env->NewObject(cached.nativeResult, cached.nativeResultInit, static_cast<jint>(result.outcome),
                                static_cast<jint>(result.reached), reason, transportError,
                                static_cast<jint>(result.transportKind), static_cast<jint>(result.httpStatus),
                                static_cast<jint>(result.code), message, static_cast<jlong>(result.clockOffsetSeconds),
                                valueBytes, tooLow ? JNI_TRUE : JNI_FALSE, result.kept ? JNI_TRUE : JNI_FALSE,
                                static_cast<jlong>(result.keptAgeSeconds),
                                static_cast<jlong>(result.retryAfter.count()), keptProblem);
    }
    for (jbyteArray array : {reason, transportError, message, valueBytes, keptProblem}) {
        if (array != nullptr) env->DeleteLocalRef(array);
    }
    return object;  // null with an exception pending on failure
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
    cached.nativeResult = globalClass(env, "net/appcheck/NativeResult");
    if (cached.nativeResult == nullptr) return JNI_ERR;
    cached.nativeResultInit = env->GetMethodID(cached.nativeResult, "<init>", "(II[B[BIII[BJ[BZZJJ[B)V");
    if (cached.nativeResultInit == nullptr) return JNI_ERR;
    cached.invalidSettings = globalClass(env, "net/appcheck/InvalidSettingsException");
    if (cached.invalidSettings == nullptr) return JNI_ERR;
    cached.invalidSettingsInit = env->GetMethodID(cached.invalidSettings, "<init>", "([B[B)V");
    if (cached.invalidSettingsInit == nullptr) return JNI_ERR;
    jclass client = env->FindClass("net/appcheck/AppCheckClient");
    if (client == nullptr) return JNI_ERR;
    cached.traceLine = env->GetMethodID(client, "traceLine", "(Lnet/appcheck/Trace;[B)Z");
    env->DeleteLocalRef(client);
    if (cached.traceLine == nullptr) return JNI_ERR;
    return JNI_VERSION_1_6;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return;
    if (cached.nativeResult != nullptr) env->DeleteGlobalRef(cached.nativeResult);
    if (cached.invalidSettings != nullptr) env->DeleteGlobalRef(cached.invalidSettings);
    cached = Cached{};
}

JNIEXPORT jlong JNICALL Java_net_appcheck_AppCheckClient_nativeOpen(JNIEnv* env, jclass /*type*/, jobjectArray texts,
                                                                    jlongArray numbers) {
    try {
        appcheck::Settings settings;
        if (!readSettings(env, texts, numbers, settings)) return 0;
        auto* client = new appcheck::ClientOnEnvironment(std::move(settings), appcheck::Environment::real());
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(client));
    } catch (const appcheck::InvalidSettings& refused) {
        throwInvalidSettings(env, refused.setting(), refused.rule());
    } catch (...) {
        throwFromCurrentException(env);
    }
    return 0;
}

JNIEXPORT jobject JNICALL Java_net_appcheck_AppCheckClient_nativeCall(JNIEnv* env, jclass /*type*/, jlong pointer,
                                                                      jint which, jobject trace, jobject owner,
                                                                      jlong waitedNanos) {
    appcheck::ClientOnEnvironment* client = clientOf(env, pointer);
    if (client == nullptr) return nullptr;
    if (which != kCheckVersion && which != kFetchAnnouncement) {
        throwNew(env, "java/lang/IllegalArgumentException", "no such call");
        return nullptr;
    }
    try {
        appcheck::VersionResult version;
        appcheck::AnnouncementResult announcement;
        {
            // The time the call waited in the binding's line counts against
            // its deadline, as a wait in the client's own line would.
            const auto madeAt =
                appcheck::Environment::real().steadyNow() - std::chrono::nanoseconds(waitedNanos > 0 ? waitedNanos : 0);
            const JavaTrace traced(env, *client, trace, owner);
            if (which == kCheckVersion) {
                version = client->checkVersion(madeAt);
            } else {
                announcement = client->fetchAnnouncement(madeAt);
            }
        }
        // The trace's failure, if any, is what the caller hears of.
        if (env->ExceptionCheck()) return nullptr;
        if (which == kCheckVersion) return resultObject(env, version, version.latestVersion, version.tooLow);
        return resultObject(env, announcement, announcement.text, false);
    } catch (...) {
        throwFromCurrentException(env);
    }
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_net_appcheck_AppCheckClient_nativeCancel(JNIEnv* env, jclass /*type*/, jlong pointer) {
    appcheck::ClientOnEnvironment* client = clientOf(env, pointer);
    if (client == nullptr) return JNI_FALSE;
    try {
        return client->cancel() ? JNI_TRUE : JNI_FALSE;
    } catch (...) {
        throwFromCurrentException(env);
    }
    return JNI_FALSE;
}

JNIEXPORT void JNICALL Java_net_appcheck_AppCheckClient_nativeSetCheckInInterval(JNIEnv* env, jclass /*type*/,
                                                                                 jlong pointer, jlong seconds) {
    appcheck::ClientOnEnvironment* client = clientOf(env, pointer);
    if (client != nullptr) client->setCheckInInterval(std::chrono::seconds(std::max<jlong>(seconds, 0)));
}

JNIEXPORT void JNICALL Java_net_appcheck_AppCheckClient_nativeRequestRefresh(JNIEnv* env, jclass /*type*/,
                                                                             jlong pointer) {
    appcheck::ClientOnEnvironment* client = clientOf(env, pointer);
    if (client != nullptr) client->requestRefresh();
}

JNIEXPORT jlong JNICALL Java_net_appcheck_AppCheckClient_nativeNextCheckIn(JNIEnv* env, jclass /*type*/,
                                                                           jlong pointer) {
    appcheck::ClientOnEnvironment* client = clientOf(env, pointer);
    if (client == nullptr) return 0;
    try {
        return static_cast<jlong>(client->nextCheckIn().count());
    } catch (...) {
        throwFromCurrentException(env);
    }
    return 0;
}

JNIEXPORT void JNICALL Java_net_appcheck_AppCheckClient_nativeFree(JNIEnv* /*env*/, jclass /*type*/, jlong pointer) {
    delete reinterpret_cast<appcheck::ClientOnEnvironment*>(static_cast<std::intptr_t>(pointer));
}

}  // extern "C"
