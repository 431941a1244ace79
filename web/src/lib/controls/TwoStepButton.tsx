import { useEffect, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { timeout } from '../disposables';
import { Button, type ButtonVariant } from './Button';

/** How long an armed two-step button waits for the second press. */
export const ARMED_MS = 4000;

export const DEFAULT_CONFIRM_LABEL = 'Confirm';

export interface TwoStepButtonProps {
  children?: ComponentChildren;
  /** The label shown while armed. */
  confirmLabel?: string;
  onConfirm: () => void;
  variant?: ButtonVariant;
  disabled?: boolean;
  icon?: ComponentChildren;
}

/**
 * The first press arms the button and shows the confirming label; the
 * second press acts. Leaving it, or waiting, disarms it.
 */
export function TwoStepButton({
  children,
  confirmLabel = DEFAULT_CONFIRM_LABEL,
  onConfirm,
  variant = 'subtle',
  disabled = false,
  icon,
}: TwoStepButtonProps) {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const disarm = timeout(() => setArmed(false), ARMED_MS);
    return () => disarm.dispose();
  }, [armed]);
  useEffect(() => {
    if (disabled) setArmed(false);
  }, [disabled]);

  return (
    <Button
      variant={armed ? 'danger' : variant}
      icon={icon}
      disabled={disabled}
      data-armed={armed ? '' : undefined}
      onBlur={() => setArmed(false)}
      onClick={() => {
        if (!armed) {
          setArmed(true);
          return;
        }
        setArmed(false);
        onConfirm();
      }}
    >
      {armed ? confirmLabel : children}
    </Button>
  );
}
