package net.appcheck;

import java.nio.charset.StandardCharsets;
import org.jetbrains.annotations.NotNull;

/** Settings that {@link AppCheckClient#open(Settings)} refused: which setting, and the rule it breaks. */
public final class InvalidSettingsException extends IllegalArgumentException {
    private static final long serialVersionUID = 1L;

    /** The setting at fault (part of the serial form). */
    private final String setting;
    /** The rule it breaks (part of the serial form). */
    private final String rule;

    /**
     * A refusal of one setting; the message is "setting: rule".
     *
     * @param setting the setting at fault, named as {@link Settings.Builder}'s method that sets it
     * @param rule the rule it breaks, in English
     */
    public InvalidSettingsException(@NotNull String setting, @NotNull String rule) {
        super(setting + ": " + rule);
        this.setting = setting;
        this.rule = rule;
    }

    // From the native library, whose texts are UTF-8 bytes.
    InvalidSettingsException(byte[] setting, byte[] rule) {
        this(new String(setting, StandardCharsets.UTF_8), new String(rule, StandardCharsets.UTF_8));
    }

    /**
     * The setting, named as {@link Settings.Builder}'s method that sets it: "baseUrl", "appKey", ...
     *
     * @return the setting at fault, as the builder names it
     */
    public @NotNull String setting() {
        return setting;
    }

    /**
     * The rule it breaks, in English.
     *
     * @return the rule it breaks, in English
     */
    public @NotNull String rule() {
        return rule;
    }
}
