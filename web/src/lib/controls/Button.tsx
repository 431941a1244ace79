import type { ComponentChildren, JSX } from 'preact';

export type ButtonVariant = 'primary' | 'subtle' | 'ghost' | 'danger';

export interface ButtonProps extends Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'icon'> {
  /** primary: the one default action of a view; subtle is the default; ghost has no frame; danger is red. */
  variant?: ButtonVariant;
  icon?: ComponentChildren;
  /** Marks the element that takes the focus when a dialog opens. */
  autofocus?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit' | 'reset';
}

export function classes(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}

export function Button({ variant = 'subtle', icon, autofocus, type = 'button', children, class: extra, ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      class={classes('q-button', `q-button--${variant}`, extra as string | undefined)}
      data-autofocus={autofocus ? '' : undefined}
    >
      {icon !== undefined && (
        <span class="q-button__icon" aria-hidden="true">
          {icon}
        </span>
      )}
      {children}
    </button>
  );
}
