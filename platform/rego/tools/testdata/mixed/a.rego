package t

p := }
