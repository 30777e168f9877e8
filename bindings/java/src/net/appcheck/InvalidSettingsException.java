package net.appcheck;

import java.nio.charset.StandardCharsets;
import org.jetbrains.annotations.NotNull;

/** Settings that {@link AppCheckClient#open(Settings)} refused: which setting, and the rule it breaks. */
public final class InvalidSettingsException extends IllegalArgumentException {
    private static final long serialVersionUID = 1L;

    private final String setting;
    private final String rule;

    public InvalidSettingsException(@NotNull String setting, @NotNull String rule) {
        super(setting + ": " + rule);
        this.setting = setting;
        this.rule = rule;
    }

    // From the native library, whose texts are UTF-8 bytes.
    InvalidSettingsException(byte[] setting, byte[] rule) {
        this(new String(setting, StandardCharsets.UTF_8), new String(rule, StandardCharsets.UTF_8));
    }

    /** The setting, named as {@link Settings.Builder}'s method that sets it: "baseUrl", "appKey", ... */
    public @NotNull String setting() {
        return setting;
    }

    /** The rule it breaks, in English. */
    public @NotNull String rule() {
        return rule;
    }
}
