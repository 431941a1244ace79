import { classes } from './Button';

export interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  /** The name assistive technology reads for the switch. */
  label: string;
  disabled?: boolean;
  id?: string;
}

/** An on/off control with the switch role, accent-coloured when on. */
export function Switch({ checked, onChange, label, disabled = false, id }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      class={classes('q-switch', checked && 'q-switch--on')}
      onClick={() => onChange(!checked)}
    >
      <span class="q-switch__thumb" aria-hidden="true" />
    </button>
  );
}
